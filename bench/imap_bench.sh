#!/usr/bin/env bash
# imap_bench - IMAP collection against torvane's own POP3S and getmail6,
# IDLE latency, and a long run's memory; see imap_bench.py.
#
#   bash bench/imap_bench.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/imap_bench.py" "${1:-${TORVANE_BUILD:-$root/build}}"
