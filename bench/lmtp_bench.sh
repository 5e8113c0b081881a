#!/usr/bin/env bash
# lmtp_bench - the LMTP service against pipe mode and curl at 1, 4 and 16
# clients at once; the cases and the references are described in lmtp_bench.py.
#
#   bash bench/lmtp_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/lmtp_bench.py" "${1:-${TORVANE_BUILD:-$root/build}}"
