#!/usr/bin/env bash
# uidl_bench - what a long listing costs: a mailbox of 10,000, 100,000 and
# 1,000,000 messages left on the server, listed by a scripted POP3 peer on
# 127.0.0.1 that sends STAT, LIST and UIDL as fast as torvane reads them
#
#   bash bench/uidl_bench.sh [BUILD_DIR]     (default: build)
#
# Measured in this run, best of $RUNS (default 3) each: a whole torvane run
# with max_pop3_messages 0 (log in, STAT, LIST, then QUIT; nothing is
# fetched), once with uidl 1 (UIDL too, the ids matched to the listing, the
# state pruned and written) and once with uidl 0 as the reference. Prints per
# size both times, their ratio (target: at most 3), and how much longer the
# UIDL run took than the one with a tenth of the ids: about 10 when the
# time is linear (less while the start of the process still counts), 100
# when it grows with the square of the listing. SIZES="N ..." measures other
# sizes, each ten times the one before.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${TORVANE_BUILD:-$root/build}}" && pwd)
[[ -x $build/torvane ]] || { echo "uidl_bench: $build/torvane not built" >&2; exit 1; }

exec python3 - "$root" "$build/torvane" "${RUNS:-3}" <<'EOF'
import os
import shutil
import subprocess
import sys
import tempfile
import time

root, torvane, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from torvane_e2e.fake_pop3 import FakePop3  # noqa: E402

SIZES = [int(n) for n in os.environ.get("SIZES", "10000 100000 1000000").split()]


def listing(count, line):
    """A multi-line reply of `count` lines, sent 10,000 lines a piece."""
    pieces = [b"+OK\r\n"] + [b"".join(line(n) for n in range(first, min(first + 10000,
                                                                       count + 1)))
                             for first in range(1, count + 1, 10000)] + [b".\r\n"]
    body = b"".join(pieces)
    return lambda conn: conn.sendall(body)


def script(count, uidl):
    steps = [("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
             ("STAT", b"+OK %d %d\r\n" % (count, count * 2000)),
             ("LIST", listing(count, lambda n: b"%d 2000\r\n" % n))]
    if uidl:
        steps.append(("UIDL", listing(count, lambda n: b"%d 0000%07d.mbox-id\r\n" % (n, n))))
    return steps + [("QUIT", b"+OK\r\n")]


def one_run(work, count, uidl):
    peer = FakePop3(script(count, uidl))
    spool = os.path.join(work, "spool")
    shutil.rmtree(spool, ignore_errors=True)
    os.makedirs(spool, mode=0o700)
    config = os.path.join(work, "config.xml")
    with open(config, "w") as f:
        f.write(f"""<configuration>
  <global>
    <tmp_dir value="{spool}/" />
    <max_pop3_messages value="0" />
    <pop3_timeout value="30" />
    <libcurl value="libcurl.so.4" />
  </global>
  <pop3>
    <host value="127.0.0.1" />
    <port value="{peer.port}" />
    <user value="bench" />
    <password value="bench-pw" />
    <uidl value="{1 if uidl else 0}" />
  </pop3>
</configuration>
""")
    started = time.perf_counter()
    done = subprocess.run([torvane, config, "warn", os.path.join(work, "log.txt")],
                          stdin=subprocess.DEVNULL, cwd=work, check=False)
    took = time.perf_counter() - started
    peer.stop()
    if done.returncode != 0 or "QUIT" not in peer.commands():
        with open(os.path.join(work, "log.txt"), errors="replace") as f:
            errors = [line for line in f if " ERROR " in line or " FATAL " in line]
        sys.exit(f"uidl_bench: run of {count} (uidl {int(uidl)}) ended with "
                 f"{done.returncode}, commands {peer.commands()[-3:]}, {errors[:3]}")
    return took


work = tempfile.mkdtemp(prefix="torvane-uidl-bench-")
try:
    before = None
    for count in SIZES:
        with_ids = min(one_run(work, count, True) for _ in range(runs))
        without = min(one_run(work, count, False) for _ in range(runs))
        growth = (f"{with_ids / before:5.1f} x the time of a tenth of the ids (linear: about "
                  "10; square: 100)" if before else "")
        before = with_ids
        print(f"uidl {count:>9,} ids: {with_ids:7.3f} s, without UIDL {without:7.3f} s, "
              f"ratio {with_ids / without:5.2f} (target <= 3); {growth}")
finally:
    shutil.rmtree(work, ignore_errors=True)
EOF
