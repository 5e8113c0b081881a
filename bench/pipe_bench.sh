#!/usr/bin/env bash
# pipe_bench - pipe mode against curl and a Python gateway, side by side; the
# cases, the references and the traps avoided are described in pipe_bench.py.
#
#   bash bench/pipe_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/pipe_bench.py" "${1:-${TORVANE_BUILD:-$root/build}}"
