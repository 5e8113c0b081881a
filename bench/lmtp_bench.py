#!/usr/bin/env python3
"""lmtp_bench - the LMTP service against pipe mode and curl, 30 KB messages.

    python3 bench/lmtp_bench.py BUILD_DIR      (scripts/bench lmtp runs it)

At 1, 4 and 16 clients at once, three ways of handing the same 30 KB
text+HTML message (pipe_bench's "typical" one) to the same receiver:

  lmtp   one long-running torvane with lmtp_sessions 16; each client is a
         process of its own holding one LMTP connection (a Unix socket) and
         sending one transaction per message, its commands pipelined;
  pipe   one torvane process per message, as an MTA's pipe runs them, that
         many processes at once;
  curl   curl posting the ready document and part files of the message (made
         by one torvane run), one process per message, that many at once.

The receiver is PHP's built-in server with 16 workers running a script that
counts the post and answers nothing (accepted): the same for all three, and
light, so that what is compared is the intake's own cost. Figures: messages
per second (wall time of the batch), CPU per message (the service's own
user+system time for lmtp; the children's for pipe and curl), and, for the
service, its resident memory after the first 1,000 and after 20,000
messages (16 clients) and its peak. The rounds take turns (lmtp, pipe,
curl) and each figure is the median of ROUNDS (default 3).

Environment: ROUNDS, LMTP_MESSAGES (default 2000 per round), PIPE_MESSAGES
(default 300 per round), LONG_MESSAGES (default 20000).
"""
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipe_bench  # noqa: E402  (the message, the Bench's receiver helpers, the ready post)

ROOT = pipe_bench.ROOT
BUILD = pipe_bench.BUILD
TORVANE = pipe_bench.TORVANE
ROUNDS = int(os.environ.get("ROUNDS", "3"))
LMTP_MESSAGES = int(os.environ.get("LMTP_MESSAGES", "2000"))
PIPE_MESSAGES = int(os.environ.get("PIPE_MESSAGES", "300"))
LONG_MESSAGES = int(os.environ.get("LONG_MESSAGES", "20000"))
CLIENTS = [1, 4, 16]
TICK = os.sysconf("SC_CLK_TCK")

COUNTER = """<?php
// Counts the post and accepts it (an empty reply).
file_put_contents(getenv('BENCH_COUNT'), "x", FILE_APPEND | LOCK_EX);
"""


class Receiver:
    def __init__(self, scratch):
        self.count_path = os.path.join(scratch, "count")
        script = os.path.join(scratch, "count.php")
        with open(script, "w") as f:
            f.write(COUNTER)
        open(self.count_path, "w").close()
        for _ in range(20):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            env = dict(os.environ, BENCH_COUNT=self.count_path, PHP_CLI_SERVER_WORKERS="16")
            self.process = subprocess.Popen(
                ["php", "-d", "post_max_size=0", "-d", "upload_max_filesize=2G",
                 "-S", f"127.0.0.1:{port}", script],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self.url = f"http://127.0.0.1:{port}/"
                    return
                except OSError:
                    if self.process.poll() is not None:
                        break
                    time.sleep(0.05)
            self.stop()
        raise SystemExit("lmtp_bench: the PHP receiver did not start")

    def count(self):
        return os.path.getsize(self.count_path)

    def expect(self, want, what):
        if self.count() != want:
            raise SystemExit(f"lmtp_bench: {what}: the receiver counted {self.count()} posts, "
                             f"{want} were sent")

    def stop(self):
        self.process.kill()
        self.process.wait()


def config(scratch, spool, url, lmtp=None):
    path = os.path.join(scratch, "lmtp.xml" if lmtp else "pipe.xml")
    extra = (f'<lmtp value="{lmtp}" /><lmtp_sessions value="16" />' if lmtp else "")
    with open(path, "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global><tmp_dir value="{spool}/" /><libcurl value="libcurl.so.4" />{extra}</global>
  <key><parser url="{url}" user="{pipe_bench.USER}" password="{pipe_bench.PASSWORD}" /></key>
</configuration>
""")
    return path


# ---- the LMTP clients: processes, so that the clients are not one Python's GIL ----

def read_replies(sock, buffered, count):
    """Reads `count` whole replies (multi-line ones as one); returns their
    codes and what is left over."""
    codes = []
    while len(codes) < count:
        while b"\r\n" not in buffered:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("lmtp_bench: the service closed the connection")
            buffered += chunk
        line, buffered = buffered.split(b"\r\n", 1)
        if line[3:4] != b"-":
            codes.append(int(line[:3]))
    return codes, buffered


def lmtp_client(args):
    address, body, count = args
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(address)
    buffered = b""
    _, buffered = read_replies(sock, buffered, 1)
    sock.sendall(b"LHLO bench.example\r\n")
    _, buffered = read_replies(sock, buffered, 1)
    head = b"MAIL FROM:<bench@example.org>\r\nRCPT TO:<intake@example.org>\r\nDATA\r\n"
    for _ in range(count):
        sock.sendall(head)
        codes, buffered = read_replies(sock, buffered, 3)
        if codes != [250, 250, 354]:
            raise SystemExit(f"lmtp_bench: {codes}")
        sock.sendall(body)
        codes, buffered = read_replies(sock, buffered, 1)
        if codes != [250]:
            raise SystemExit(f"lmtp_bench: the message got {codes}")
    sock.sendall(b"QUIT\r\n")
    sock.close()
    return count


def stuffed(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\r\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def proc_memory(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found["VmRSS"], found["VmHWM"]


class Service:
    def __init__(self, scratch, spool, url):
        self.address = os.path.join(scratch, "lmtp.sock")
        self.log = os.path.join(scratch, "service.log")
        self.process = subprocess.Popen(
            [TORVANE, config(scratch, spool, url, self.address), "error", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(self.address):
                return
            time.sleep(0.05)
        raise SystemExit("lmtp_bench: the LMTP service did not start")

    def send(self, pool, body, clients, messages):
        per = [messages // clients] * clients
        cpu = proc_cpu(self.process.pid)
        start = time.perf_counter()
        sent = sum(pool.map(lmtp_client, [(self.address, body, n) for n in per]))
        took = time.perf_counter() - start
        return sent, took, proc_cpu(self.process.pid) - cpu

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def processes(argv_of, clients, messages, stdin_path=None):
    """`messages` runs of argv, `clients` at a time; (wall s, children's CPU s)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    left = [messages]
    lock = threading.Lock()
    failures = []

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
            try:
                status = subprocess.call(argv_of(), stdin=stdin, stdout=subprocess.DEVNULL)
            finally:
                if stdin_path:
                    stdin.close()
            if status != 0:
                failures.append(status)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if failures:
        raise SystemExit(f"lmtp_bench: {len(failures)} runs failed (status {failures[0]})")
    return took, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    if not os.access(TORVANE, os.X_OK):
        raise SystemExit(f"lmtp_bench: no torvane at {TORVANE}")
    scratch = tempfile.mkdtemp(prefix="torvane-lmtp-bench-")
    spool = os.path.join(scratch, "spool")
    os.mkdir(spool)
    try:
        run(scratch, spool)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run(scratch, spool):
    message = os.path.join(scratch, "typical-30k.eml")
    pipe_bench.text_html_message(message, 30 * 1024)
    body = stuffed(message)
    # The ready post for curl: what torvane's pipe run posts, kept by the
    # reference receiver (pipe_bench's).
    reference = pipe_bench.Bench()
    reference.start_receiver()
    reference.write_config()
    post, _ = pipe_bench.reference_from_run(reference, message, "typical-30k")
    receiver = Receiver(scratch)
    pipe_config = config(scratch, spool, receiver.url)
    service = Service(scratch, spool, receiver.url)
    pool = multiprocessing.Pool(max(CLIENTS))
    results = {}
    try:
        for clients in CLIENTS:
            rows = {"lmtp": [], "pipe": [], "curl": []}
            for _ in range(ROUNDS):
                counted = receiver.count()
                sent, took, cpu = service.send(pool, body, clients, LMTP_MESSAGES)
                rows["lmtp"].append((sent / took, cpu / sent))
                receiver.expect(counted + sent, "lmtp")
                counted = receiver.count()
                took, cpu = processes(
                    lambda: [TORVANE, pipe_config, "error", os.path.join(scratch, "pipe.log")],
                    clients, PIPE_MESSAGES, message)
                rows["pipe"].append((PIPE_MESSAGES / took, cpu / PIPE_MESSAGES))
                receiver.expect(counted + PIPE_MESSAGES, "pipe")
                counted = receiver.count()
                took, cpu = processes(
                    lambda: ["curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-K",
                             post.curlrc, receiver.url], clients, PIPE_MESSAGES)
                rows["curl"].append((PIPE_MESSAGES / took, cpu / PIPE_MESSAGES))
                receiver.expect(counted + PIPE_MESSAGES, "curl")
            results[clients] = {k: (statistics.median(r[0] for r in v),
                                    statistics.median(r[1] for r in v)) for k, v in rows.items()}
        # Memory over a long run: after the first 1,000 messages and after all.
        service.stop()
        service = Service(scratch, spool, receiver.url)
        service.send(pool, body, 16, 1000)
        rss_early, _ = proc_memory(service.process.pid)
        sent, took, cpu = service.send(pool, body, 16, LONG_MESSAGES - 1000)
        rss_late, hwm = proc_memory(service.process.pid)
        leftovers = [n for n in os.listdir(spool) if n != "torvane-kept-since"]
    finally:
        pool.terminate()
        service.stop()
        receiver.stop()
        reference.cleanup()

    load = os.getloadavg()
    print(f"30 KB text+HTML messages; receiver: php -S, 16 workers, counting script; "
          f"medians of {ROUNDS} rounds; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"{'clients':>7} {'lmtp msg/s':>11} {'pipe msg/s':>11} {'curl msg/s':>11} "
          f"{'lmtp/pipe':>9} {'lmtp/curl':>9} {'lmtp CPU ms':>11} {'pipe CPU ms':>11} "
          f"{'curl CPU ms':>11}")
    for clients, r in results.items():
        print(f"{clients:>7} {r['lmtp'][0]:>11.0f} {r['pipe'][0]:>11.0f} {r['curl'][0]:>11.0f} "
              f"{r['lmtp'][0] / r['pipe'][0]:>9.1f} {r['lmtp'][0] / r['curl'][0]:>9.1f} "
              f"{1000 * r['lmtp'][1]:>11.2f} {1000 * r['pipe'][1]:>11.2f} "
              f"{1000 * r['curl'][1]:>11.2f}")
    print(f"long run: {LONG_MESSAGES} messages at 16 clients, {sent / took:.0f} msg/s, "
          f"{1000 * cpu / sent:.2f} ms CPU per message; resident {rss_early / 1024:.1f} MiB "
          f"after 1,000, {rss_late / 1024:.1f} MiB after {LONG_MESSAGES}, peak "
          f"{hwm / 1024:.1f} MiB; files left in tmp_dir: {len(leftovers)}")
    print("targets: lmtp/pipe >= 5 at each row, lmtp CPU <= 2 ms per message, memory flat")


if __name__ == "__main__":
    main()
