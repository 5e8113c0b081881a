#!/usr/bin/env bash
# pop3_post_bench - POP3 collection with delivery against fetchmail with a
# posting MDA and a Python poplib gateway; see pop3_post_bench.py.
#
#   bash bench/pop3_post_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/pop3_post_bench.py" "${1:-${TORVANE_BUILD:-$root/build}}"
