#!/usr/bin/env python3
"""pop3_post_bench - POP3 collection with delivery, side by side.

    python3 bench/pop3_post_bench.py BUILD_DIR   (scripts/bench pop3_post runs it)

1,000 messages of about 20 KB in a real Dovecot on 127.0.0.1 (the mailbox
filled afresh before every run; every contestant deletes what it fetched),
every message posted to the same receiver (examples/receiver.php under PHP's
built-in server, as in pipe_bench):

  torvane     one POP3-mode run: collect, store, parse, post every message;
  fetchmail   the same mailbox, each message handed to an MDA that posts it
              (curl -H 'Expect:' posting the message from its standard input
              as an upload, with user and password);
  python      bench/python_pop3_gateway.py: poplib, the `email` package and a
              multipart post per message.

Medians of RUNS (default 3) runs each, contestants taking turns, `sync`
before every run outside the timing. Prints messages per second and the
ratios fetchmail / torvane and python / torvane (how many times faster
torvane is). MESSAGES (default 1000) sets the count.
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
from torvane_e2e.dovecot import Dovecot  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TORVANE = os.path.join(BUILD, "torvane")
RUNS = int(os.environ.get("RUNS", "3"))
COUNT = int(os.environ.get("MESSAGES", "1000"))
PASSWORD = "bench-pop3-pw"


def make_message(i):
    lines = [b"From: bench@example.org", b"To: intake@example.org",
             b"Subject: bench message %d" % i, b"Message-ID: <%d@bench>" % i, b""]
    for n in range(250):
        text = b"line %04d of message %05d " % (n, i)
        lines.append((b"." if n % 25 == 0 else b"") + text + b"x" * (78 - len(text)))
    return b"\r\n".join(lines) + b"\r\n"


def main():
    for tool in ("fetchmail", "dovecot", "php", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"pop3_post_bench: {tool} not installed")
    bench = pipe_bench.Bench()
    server = None
    try:
        bench.start_receiver()
        server = Dovecot({"alice": PASSWORD})
        s = bench.scratch
        messages = [make_message(i) for i in range(COUNT)]
        config = os.path.join(s, "pop3.xml")
        with open(config, "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{bench.spool}/" />
    <libcurl value="libcurl.so.4" />
    <max_pop3_messages value="-1" />
  </global>
  <pop3>
    <host value="127.0.0.1" /><port value="{server.port}" />
    <user value="alice" /><password value="{PASSWORD}" />
  </pop3>
  <key><parser url="{bench.url}" user="{pipe_bench.USER}" password="{pipe_bench.PASSWORD}" /></key>
</configuration>
""")
        rc = os.path.join(s, "fetchmailrc")
        mda = (f"curl -sS -o /dev/null -H Expect: -F user={pipe_bench.USER} "
               f"-F password={pipe_bench.PASSWORD} -F message=@- {bench.url}")
        with open(rc, "w") as f:
            f.write(f"set no syslog\npoll 127.0.0.1 service {server.port} protocol pop3 "
                    f"user alice password {PASSWORD} sslproto '' fetchall no rewrite "
                    f"mda \"{mda}\"\n")
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=s)

        def clear():
            bench.clear_received()
            for name in os.listdir(bench.spool):
                os.unlink(os.path.join(bench.spool, name))

        def timed(argv, **kwargs):
            start = time.perf_counter()
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, check=False, **kwargs)
            return time.perf_counter() - start, done.returncode

        contestants = {
            "torvane": lambda: timed([TORVANE, config, "error", bench.log], cwd=s),
            "fetchmail": lambda: timed(["fetchmail", "-f", rc, "--nodetach", "-s"], env=env, cwd=s),
            "python": lambda: timed([sys.executable,
                                     os.path.join(ROOT, "bench", "python_pop3_gateway.py"),
                                     "127.0.0.1", str(server.port), "alice", PASSWORD, bench.url,
                                     pipe_bench.USER, pipe_bench.PASSWORD, bench.spool]),
        }
        times = {name: [] for name in contestants}
        for _ in range(RUNS):
            for name, job in contestants.items():
                clear()
                server.add_messages("alice", messages)
                os.sync()
                took, status = job()
                posted = len(bench.posts())
                if status != 0 or posted != COUNT or server.messages("alice"):
                    raise SystemExit(f"pop3_post_bench: {name}: status {status}, {posted} of "
                                     f"{COUNT} posted, {len(server.messages('alice'))} left")
                times[name].append(took)
        clear()
    finally:
        if server is not None:
            server.stop()
        bench.cleanup()
    t = {name: statistics.median(v) for name, v in times.items()}
    print(f"POP3 with delivery, {os.cpu_count()} cores: {COUNT} messages of "
          f"{len(messages[0]) / 1024:.1f} KiB, medians of {RUNS} runs")
    for name in contestants:
        print(f"  {name:10s} {t[name]:7.3f} s  {COUNT / t[name]:7.1f} messages/s")
    print(f"  fetchmail + curl MDA / torvane: {t['fetchmail'] / t['torvane']:.2f}  "
          f"python poplib / torvane: {t['python'] / t['torvane']:.2f}  "
          "(how many times torvane's time each takes)")


if __name__ == "__main__":
    main()
