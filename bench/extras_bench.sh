#!/usr/bin/env bash
# extras_bench - what each receiver extra costs a pipe run, as ratios to the
# run with every extra off; described in extras_bench.py.
#
#   bash bench/extras_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/extras_bench.py" "${1:-${TORVANE_BUILD:-$root/build}}"
