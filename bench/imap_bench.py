#!/usr/bin/env python3
"""imap_bench - IMAP collection: throughput, IDLE latency, a long run.

    python3 bench/imap_bench.py BUILD_DIR   (scripts/bench imap runs it)

Against a real Dovecot (IMAPS and POP3S with a test CA) on 127.0.0.1 and
one receiver (examples/receiver.php under PHP's built-in server):

  throughput  MESSAGES (default 1000) messages of about 20 KB, the mailbox
              filled afresh before every run, each contestant deleting what
              it fetched: torvane over IMAPS, torvane over POP3S, and
              getmail6 over IMAPS with an MDA that posts each message (curl
              -H 'Expect:' posting it as an upload) when getmail is
              installed. Medians of RUNS (default 3), contestants taking
              turns. Ratios: torvane IMAPS / torvane POP3S and torvane IMAPS
              / getmail6 (below 1: torvane IMAPS is faster).
  latency     LATENCY (default 20) messages written one at a time into the
              maildir's new/ while the collector idles: seconds from the
              write to the receiver's post, median, for torvane (idle 1)
              and `getmail --idle INBOX` (which collects on EXISTS).
  long run    LONG (default 2000) messages arriving one by one (a few
              minutes) while torvane idles: its peak resident memory
              (VmHWM) and open descriptors after each tenth; the last
              tenth's against the first's.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import pipe_bench  # noqa: E402
import pop3_post_bench  # noqa: E402
from torvane_e2e.dovecot import Dovecot  # noqa: E402
from torvane_e2e.tls import make_certificates  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TORVANE = os.path.join(BUILD, "torvane")
RUNS = int(os.environ.get("RUNS", "3"))
COUNT = int(os.environ.get("MESSAGES", "1000"))
LATENCY = int(os.environ.get("LATENCY", "20"))
LONG = int(os.environ.get("LONG", "2000"))
PASSWORD = "bench-imap-pw"


def config(bench, server, certs, kind, idle=0):
    if kind == "imap":
        entry = f"""  <imap>
    <host value="127.0.0.1" /><port value="{server.imaps_port}" /><tls value="imaps" />
    <user value="alice" /><password value="{PASSWORD}" />
    <max_messages value="-1" /><idle value="{idle}" />
  </imap>"""
    else:
        entry = f"""  <pop3>
    <host value="127.0.0.1" /><port value="{server.pop3s_port}" /><tls value="pop3s" />
    <user value="alice" /><password value="{PASSWORD}" />
  </pop3>"""
    path = os.path.join(bench.scratch, f"{kind}{idle}.xml")
    with open(path, "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{bench.spool}/" />
    <libcurl value="libcurl.so.4" />
    <max_pop3_messages value="-1" />
  </global>
  <ssl><cainfo value="{certs.ca}" /></ssl>
{entry}
  <key><parser url="{bench.url}" user="{pipe_bench.USER}" password="{pipe_bench.PASSWORD}" /></key>
</configuration>
""")
    return path


def getmail_rc(bench, server, certs):
    directory = os.path.join(bench.scratch, "getmail")
    os.makedirs(directory, exist_ok=True)
    args = ", ".join(repr(a) for a in (
        "-sS", "-o", "/dev/null", "-H", "Expect:", "-F", f"user={pipe_bench.USER}",
        "-F", f"password={pipe_bench.PASSWORD}", "-F", "message=@-", bench.url))
    with open(os.path.join(directory, "getmailrc"), "w") as f:
        f.write(f"""[retriever]
type = SimpleIMAPSSLRetriever
server = 127.0.0.1
port = {server.imaps_port}
username = alice
password = {PASSWORD}
ca_certs = {certs.ca}
mailboxes = ("INBOX",)

[destination]
type = MDA_external
path = {shutil.which("curl")}
arguments = ({args},)
allow_root_commands = true

[options]
delete = true
read_all = true
verbose = 0
""")
    return directory


def wait(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def status_of(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    for tool in ("dovecot", "php", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"imap_bench: {tool} not installed")
    getmail = shutil.which("getmail")
    bench = pipe_bench.Bench()
    server = None
    idler = None
    try:
        bench.start_receiver()
        certs = make_certificates(os.path.join(bench.scratch, "pki"),
                                  names="DNS:localhost,IP:127.0.0.1")
        server = Dovecot({"alice": PASSWORD}, certs=certs, imap=True)
        messages = [pop3_post_bench.make_message(i) for i in range(COUNT)]
        imap, pop3 = config(bench, server, certs, "imap"), config(bench, server, certs, "pop3")
        rc = getmail_rc(bench, server, certs) if getmail else None

        def clear():
            bench.clear_received()
            for name in os.listdir(bench.spool):
                os.unlink(os.path.join(bench.spool, name))

        def timed(argv, **kwargs):
            start = time.perf_counter()
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, check=False, **kwargs)
            took = time.perf_counter() - start
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace")[-2000:])
            return took, done.returncode

        contestants = {
            "torvane imaps": lambda: timed([TORVANE, imap, "error", bench.log], cwd=bench.scratch),
            "torvane pop3s": lambda: timed([TORVANE, pop3, "error", bench.log], cwd=bench.scratch),
        }
        if rc:
            contestants["getmail6 imaps"] = lambda: timed(
                [getmail, "--getmaildir", rc, "--rcfile", "getmailrc", "-q"])
        times = {name: [] for name in contestants}
        for _ in range(RUNS):
            for name, job in contestants.items():
                clear()
                server.add_messages("alice", messages)
                os.sync()
                took, status = job()
                posted = len(bench.posts())
                left = len(server.messages("alice"))
                if status != 0 or posted != COUNT or left:
                    raise SystemExit(f"imap_bench: {name}: status {status}, {posted} of "
                                     f"{COUNT} posted, {left} left")
                times[name].append(took)
        t = {name: statistics.median(v) for name, v in times.items()}
        print(f"IMAP collection with delivery, {os.cpu_count()} cores: {COUNT} messages of "
              f"{len(messages[0]) / 1024:.1f} KiB, medians of {RUNS} runs")
        for name in contestants:
            print(f"  {name:15s} {t[name]:7.3f} s  {COUNT / t[name]:7.1f} messages/s")
        line = f"  torvane imaps / torvane pop3s: {t['torvane imaps'] / t['torvane pop3s']:.2f}"
        if rc:
            line += f"  torvane imaps / getmail6 imaps: {t['torvane imaps'] / t['getmail6 imaps']:.2f}"
        print(line + "  (below 1: torvane over IMAPS takes less time)")

        # Latency with IDLE: each contestant idles, messages come one by one.
        def latency(argv, **kwargs):
            clear()
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, **kwargs)
            try:
                time.sleep(2.0)  # connected, collected (nothing), idling
                seconds = []
                for i in range(LATENCY):
                    before = len(bench.posts())
                    start = time.perf_counter()
                    server.add_messages("alice", [pop3_post_bench.make_message(10**6 + i)])
                    if not wait(lambda: len(bench.posts()) > before):
                        raise SystemExit("imap_bench: a pushed message was not posted")
                    seconds.append(time.perf_counter() - start)
                    time.sleep(0.2)
                return seconds
            finally:
                process.terminate()
                process.wait(timeout=30)

        rows = {"torvane": latency([TORVANE, config(bench, server, certs, "imap", 1), "error",
                                    bench.log], cwd=bench.scratch)}
        if rc:
            rows["getmail6 --idle"] = latency([getmail, "--getmaildir", rc, "--rcfile",
                                               "getmailrc", "-q", "--idle", "INBOX"])
        print(f"IDLE latency, a message written into the maildir -> posted, {LATENCY} messages:")
        for name, seconds in rows.items():
            print(f"  {name:15s} median {statistics.median(seconds):.3f} s  "
                  f"max {max(seconds):.3f} s")
        if rc:
            print(f"  torvane / getmail6 --idle: "
                  f"{statistics.median(rows['torvane']) / statistics.median(rows['getmail6 --idle']):.2f}")

        # A long run: LONG messages one by one while torvane idles.
        clear()
        idler = subprocess.Popen([TORVANE, config(bench, server, certs, "imap", 1), "error",
                                  bench.log], cwd=bench.scratch, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)
        tenth = max(1, LONG // 10)
        samples = []
        for i in range(LONG):
            server.add_messages("alice", [pop3_post_bench.make_message(2 * 10**6 + i)])
            if (i + 1) % tenth == 0:
                if not wait(lambda: len(bench.posts()) >= i + 1, timeout=120):
                    raise SystemExit("imap_bench: the long run fell behind")
                samples.append((status_of(idler.pid, "VmHWM"), status_of(idler.pid, "VmRSS"),
                                len(os.listdir(f"/proc/{idler.pid}/fd"))))
            else:
                time.sleep(0.05)
        idler.terminate()
        status = idler.wait(timeout=30)
        idler = None
        print(f"Long run with IDLE: {LONG} messages one by one, exit status {status}")
        for n, (hwm, rss, fds) in enumerate(samples, 1):
            print(f"  after {n * tenth:5d}: peak {hwm / 1024:6.1f} MiB  resident "
                  f"{rss / 1024:6.1f} MiB  descriptors {fds}")
        print(f"  peak, last tenth / first tenth: {samples[-1][0] / samples[0][0]:.3f}  "
              f"descriptors {samples[0][2]} -> {samples[-1][2]}")
    finally:
        if idler is not None:
            idler.kill()
            idler.wait()
        if server is not None:
            server.stop()
        bench.cleanup()


if __name__ == "__main__":
    main()
