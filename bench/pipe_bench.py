#!/usr/bin/env python3
"""pipe_bench - pipe mode against curl and a Python gateway, side by side.

    python3 bench/pipe_bench.py BUILD_DIR      (scripts/bench pipe runs it)

Every figure is measured in this run against a reference measured in the same
run, on the same receiver (examples/receiver.php under PHP's built-in server
on 127.0.0.1), and is a median of repeated runs with the contestants taking
turns, so that a burst of load from elsewhere hits both alike. Beside the
peers every row has its floor: bench/floor_post.c sending the request curl
would send (made beforehand, byte for byte the same form) with sendfile(2)
from one prepared file, which no program posting the same form to the same
receiver can beat:

  50 MiB    one message with a 50 MiB base64 attachment piped to torvane, against
            curl -H 'Expect:' -F posting the decoded attachment by its path and
            the same document as a field, and against bench/python_gateway.py
            (the standard `email` package and a multipart post);
  typical   200 processes in a row, one message each, as an MTA runs them: a
            30 KB text+HTML message and a 300 KB one with an attachment, against
            curl posting the ready-made document and part files of the same
            message (taken from one torvane run) and against the Python gateway;
  sweep     1, 10, 50 and 200 MiB attachments: torvane's time per MiB (the run's
            time less that of a one-line message, over the size) and its peak
            resident memory, beside curl's time per MiB posting the same
            document and part files (the receiver's own cost is in both);
  parts     a message of 5,000 small parts against curl posting the 5,000 parts.

Two traps are avoided on purpose. A process is timed from its start to the
return of wait4(), never with subprocess.run(timeout=...), which polls with
growing sleeps and rounds short runs up. And `sync` runs before every timed
batch, outside the timing, so that the dirty pages one contestant's post left
behind are not charged to whoever syncs next.

Environment: PAIRS (default 11) runs per contestant for the large messages,
BATCHES (default 5) batches of MESSAGES (default 200) for the typical ones,
SWEEP (default "1 10 50 200") sizes in MiB.
"""
import base64
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
TORVANE = os.path.join(BUILD, "torvane")
GATEWAY = os.path.join(ROOT, "bench", "python_gateway.py")
FLOOR_POST = os.path.join(BUILD, "bench", "floor_post")
PAIRS = int(os.environ.get("PAIRS", "11"))
BATCHES = int(os.environ.get("BATCHES", "5"))
MESSAGES = int(os.environ.get("MESSAGES", "200"))
SWEEP = [int(s) for s in os.environ.get("SWEEP", "1 10 50 200").split()]
MIB = 1 << 20
USER, PASSWORD = "bench", "bench-pw"


# ---- running and timing ---------------------------------------------------------

def run(argv, stdin_path=None):
    """Runs argv to its end; returns (wall seconds, peak RSS in KiB, status)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL)
        _, wait_status, usage = os.wait4(child.pid, 0)
        took = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(wait_status)
    finally:
        if stdin_path:
            stdin.close()
    return took, usage.ru_maxrss, child.returncode


def peak_rss_run(argv, stdin_path):
    """Like run(), through /usr/bin/time: a child forked from this Python
    process would report Python's own resident size as its peak (Linux
    carries the larger one over exec)."""
    report = tempfile.NamedTemporaryFile(prefix="torvane-rss-")
    with report:
        took, _, status = run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdin_path)
        peak = int(open(report.name).read().split()[-1] or 0)
    return took, peak, status


def settle():
    """Writes back every dirty page before a timed batch (outside the timing)."""
    os.sync()


class Bench:
    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="torvane-pipe-bench-")
        self.spool = os.path.join(self.scratch, "spool")
        self.received = os.path.join(self.scratch, "received")
        os.mkdir(self.spool)
        os.mkdir(self.received)
        self.receiver = None
        self.url = None
        self.log = os.path.join(self.scratch, "torvane.log")

    # -- receiver --
    def start_receiver(self):
        for _ in range(20):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            env = dict(os.environ, TORVANE_RECEIVER_DIR=self.received)
            self.receiver = subprocess.Popen(
                ["php", "-d", "post_max_size=0", "-d", "upload_max_filesize=2G",
                 "-d", "max_file_uploads=100000", "-d", "memory_limit=1G",
                 "-S", f"127.0.0.1:{port}", os.path.join(ROOT, "examples", "receiver.php")],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self.url = f"http://127.0.0.1:{port}/"
                    return
                except OSError:
                    if self.receiver.poll() is not None:
                        break  # the port was taken meanwhile: another one
                    time.sleep(0.05)
            self.stop_receiver()
        raise SystemExit("pipe_bench: the PHP receiver did not start")

    def stop_receiver(self):
        if self.receiver is not None:
            self.receiver.kill()
            self.receiver.wait()
            self.receiver = None

    def clear_received(self):
        for name in os.listdir(self.received):
            shutil.rmtree(os.path.join(self.received, name))

    def posts(self):
        return sorted(n for n in os.listdir(self.received) if n.startswith("post-"))

    def check_accepted(self, what):
        for post in self.posts():
            with open(os.path.join(self.received, post, "fields.json")) as f:
                problem = json.load(f).get("problem")
            if problem:
                raise SystemExit(f"pipe_bench: the receiver refused {what}: {problem}")

    def cleanup(self):
        self.stop_receiver()
        shutil.rmtree(self.scratch, ignore_errors=True)

    # -- contestants --
    def write_config(self):
        path = os.path.join(self.scratch, "config.xml")
        with open(path, "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{self.spool}/" />
    <libcurl value="libcurl.so.4" />
  </global>
  <key><parser url="{self.url}" user="{USER}" password="{PASSWORD}" /></key>
</configuration>
""")
        self.config = path

    def torvane(self, message, runner=run):
        return runner([TORVANE, self.config, "error", self.log], message)

    def gateway(self, message):
        return run([sys.executable, GATEWAY, self.url, USER, PASSWORD, self.spool], message)

    def curl(self, post):
        return run(["curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-K", post.curlrc, self.url])

    def floor(self, post):
        host, port = self.url.split("/")[2].split(":")
        return run([FLOOR_POST, host, port, post.request])

    def expect(self, result, what):
        if result[2] != 0:
            sys.stderr.write(open(self.log, errors="replace").read()[-4000:])
            raise SystemExit(f"pipe_bench: {what} ended with status {result[2]}")
        # The stale-copies sweep's marker stays; anything else is a leftover.
        leftovers = [n for n in os.listdir(self.spool) if n != "torvane-kept-since"]
        if leftovers:
            raise SystemExit(f"pipe_bench: {what} left {len(leftovers)} files in the spool")
        return result


# ---- inputs ------------------------------------------------------------------------

def b64_lines(data):
    encoded = base64.encodebytes(data)  # 76-column lines ending in LF
    return encoded.replace(b"\n", b"\r\n")


def attachment_message(path, payload_path, mib):
    """A text part and a `mib` MiB base64 attachment; writes the payload too."""
    rng = random.Random(mib)
    with open(path, "wb") as out, open(payload_path, "wb") as payload:
        out.write(b"From: bench@example.org\r\nTo: intake@example.org\r\n"
                  b"Subject: big attachment\r\nMIME-Version: 1.0\r\n"
                  b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
                  b"--b\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n\r\n"
                  b"--b\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Transfer-Encoding: base64\r\n"
                  b'Content-Disposition: attachment; filename="big.bin"\r\n\r\n')
        # One base64 stream for the whole payload: a mailer pads only at its
        # end, and the receiver then gets exactly the payload curl posts.
        # Whole 57-byte groups are encoded as they come, the rest carried over.
        carry = b""
        for _ in range(mib):
            chunk = rng.randbytes(MIB // 57 * 57 + 57)[:MIB]
            payload.write(chunk)
            carry += chunk
            whole = len(carry) // 57 * 57
            out.write(b64_lines(carry[:whole]))
            carry = carry[whole:]
        out.write(b64_lines(carry) + b"--b--\r\n")


def qp(text):
    import quopri
    return quopri.encodestring(text.encode("utf-8")).replace(b"\n", b"\r\n")


def text_html_message(path, size):
    """multipart/alternative, text and HTML in quoted-printable, about `size` bytes."""
    rng = random.Random(size)
    words = ["mail", "intake", "parser", "bonjour", "Grüße", "naïve", "message", "order",
             "invoice", "delivery", "le", "la", "und", "the", "a", "of", "=", "€"]
    para = lambda n: " ".join(rng.choice(words) for _ in range(n))
    # About two fifths of the bytes in the text, the rest in the HTML.
    text = "\n\n".join(para(60) for _ in range(size // 900))
    html = "<html><body>" + "".join(f"<p style=\"margin:0\">{para(60)}</p>\n"
                                    for _ in range(size // 650)) + "</body></html>"
    with open(path, "wb") as out:
        out.write(b"From: Alice <alice@example.org>\r\nTo: intake@example.org\r\n"
                  b"Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_dem_B=C3=BCro?=\r\n"
                  b"Message-ID: <typical-30k@bench>\r\nMIME-Version: 1.0\r\n"
                  b'Content-Type: multipart/alternative; boundary="alt"\r\n\r\n'
                  b"--alt\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                  b"Content-Transfer-Encoding: quoted-printable\r\n\r\n")
        out.write(qp(text) + b"\r\n--alt\r\nContent-Type: text/html; charset=UTF-8\r\n"
                  b"Content-Transfer-Encoding: quoted-printable\r\n\r\n")
        out.write(qp(html) + b"\r\n--alt--\r\n")


def pdf_message(path, size):
    """A short text part and a PDF-like attachment, about `size` bytes in all."""
    rng = random.Random(size)
    pdf = b"%PDF-1.4\n" + rng.randbytes(size * 3 // 4 - 2000) + b"\n%%EOF\n"
    with open(path, "wb") as out:
        out.write(b"From: Bob <bob@example.org>\r\nTo: intake@example.org\r\n"
                  b"Subject: the invoice\r\nMessage-ID: <typical-300k@bench>\r\n"
                  b'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="mix"\r\n\r\n'
                  b"--mix\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
                  b"Hello,\r\n\r\nplease find the invoice attached.\r\n\r\nBob\r\n"
                  b"--mix\r\nContent-Type: application/pdf; name=invoice.pdf\r\n"
                  b"Content-Transfer-Encoding: base64\r\n"
                  b'Content-Disposition: attachment; filename="invoice.pdf"\r\n\r\n')
        out.write(b64_lines(pdf) + b"--mix--\r\n")


def many_parts_message(path, count):
    with open(path, "wb") as out:
        out.write(b'From: bench@example.org\r\nSubject: many parts\r\nMIME-Version: 1.0\r\n'
                  b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n')
        for i in range(count):
            out.write(b"--b\r\nContent-Type: text/plain\r\n\r\npart %d of the message\r\n" % (i + 1))
        out.write(b"--b--\r\n")


class Post:
    """One form, ready for curl (a config file) and for floor_post (the whole
    request in one file)."""
    def __init__(self, curlrc, request):
        self.curlrc, self.request = curlrc, request


def prepare_post(bench, name, document_path, uploads):
    """A curl config posting user, password, the document file and the
    uploads, and the same form as one prepared HTTP request: the parts as
    curl -F writes them (a field from a file without a file name, an upload
    with its base name and application/octet-stream)."""
    rc = os.path.join(bench.scratch, f"{name}.curlrc")
    with open(rc, "w") as f:
        f.write(f'form-string = "user={USER}"\nform-string = "password={PASSWORD}"\n')
        f.write(f'form = "xml=<{document_path}"\n')
        for field, file in uploads:
            f.write(f'form = "{field}=@{file}"\n')
    boundary = "------------------------floorpost0123456789"
    heads = [(f'Content-Disposition: form-data; name="user"\r\n\r\n{USER}', None),
             (f'Content-Disposition: form-data; name="password"\r\n\r\n{PASSWORD}', None),
             ('Content-Disposition: form-data; name="xml"\r\n\r\n', document_path)]
    heads += [(f'Content-Disposition: form-data; name="{field}"; '
               f'filename="{os.path.basename(file)}"\r\n'
               'Content-Type: application/octet-stream\r\n\r\n', file) for field, file in uploads]
    length = sum(len(f"--{boundary}\r\n{head}".encode()) + 2 +
                 (os.path.getsize(file) if file else 0) for head, file in heads)
    length += len(f"--{boundary}--\r\n")
    request = os.path.join(bench.scratch, f"{name}.request")
    host = bench.url.split("/")[2]
    with open(request, "wb") as out:
        out.write(f"POST / HTTP/1.1\r\nHost: {host}\r\nAccept: */*\r\n"
                  f"Content-Length: {length}\r\n"
                  f"Content-Type: multipart/form-data; boundary={boundary}\r\n\r\n".encode())
        for head, file in heads:
            out.write(f"--{boundary}\r\n{head}".encode())
            if file:
                with open(file, "rb") as content:
                    shutil.copyfileobj(content, out, 1 << 20)
            out.write(b"\r\n")
        out.write(f"--{boundary}--\r\n".encode())
    return Post(rc, request)


def reference_from_run(bench, message, name):
    """Pipes the message through torvane once and keeps what the receiver got
    (the document and the part files under their field names) for curl and
    the floor."""
    bench.clear_received()
    bench.expect(bench.torvane(message), f"torvane on {name}")
    bench.check_accepted(f"torvane's post of {name}")
    (post,) = bench.posts()
    kept = os.path.join(bench.scratch, f"ref-{name}")
    shutil.move(os.path.join(bench.received, post), kept)
    with open(os.path.join(kept, "fields.json")) as f:
        files = json.load(f)["files"]
    uploads = [(f["field"], os.path.join(kept, f["stored"])) for f in files]
    return prepare_post(bench, name, os.path.join(kept, "message.xml"), uploads), len(uploads)


# ---- measurements ----------------------------------------------------------------

def median_runs(bench, contestants, runs):
    """Runs each contestant `runs` times in turn; returns the median times."""
    times = {name: [] for name in contestants}
    for _ in range(runs):
        for name, (job, what) in contestants.items():
            bench.clear_received()
            settle()
            times[name].append(bench.expect(job(), what)[0])
            bench.check_accepted(what)
    bench.clear_received()
    return {name: statistics.median(t) for name, t in times.items()}


def batch(bench, job, what, count):
    settle()
    start = time.perf_counter()
    for _ in range(count):
        bench.expect(job(), what)
    took = time.perf_counter() - start
    bench.check_accepted(what)
    bench.clear_received()
    return took


def median_batches(bench, contestants, batches, count):
    times = {name: [] for name in contestants}
    for _ in range(batches):
        for name, (job, what) in contestants.items():
            times[name].append(batch(bench, job, what, count))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    if not os.access(TORVANE, os.X_OK):
        raise SystemExit(f"pipe_bench: {TORVANE} not built")
    for tool in ("php", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"pipe_bench: {tool} not installed")
    if not os.access(FLOOR_POST, os.X_OK):
        raise SystemExit(f"pipe_bench: {FLOOR_POST} not built (TORVANE_BENCH=ON)")
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
    bench = Bench()
    rows = []
    try:
        bench.start_receiver()
        bench.write_config()
        s = bench.scratch

        # 50 MiB against curl and the Python gateway.
        big, big_bin = os.path.join(s, "big.eml"), os.path.join(s, "big.bin")
        attachment_message(big, big_bin, 50)
        # curl posts the decoded attachment as one upload, so its document is
        # torvane's with the part-file names replaced by that one path.
        reference_from_run(bench, big, "big")
        big_doc = os.path.join(s, "big.xml")
        with open(os.path.join(s, "ref-big", "message.xml")) as f:
            document = re.sub(r"<tempname>.*?</tempname>", "", f.read(), flags=re.S)
        with open(big_doc, "w") as f:
            f.write(document.replace("</email>", f"<file><tempname>{big_bin}</tempname></file></email>"))
        shutil.rmtree(os.path.join(s, "ref-big"))
        big_post = prepare_post(bench, "big-single", big_doc, [(big_bin, big_bin)])
        t = median_runs(bench, {
            "torvane": (lambda: bench.torvane(big), "torvane on 50 MiB"),
            "curl": (lambda: bench.curl(big_post), "curl on 50 MiB"),
            "floor": (lambda: bench.floor(big_post), "floor_post on 50 MiB"),
            "python": (lambda: bench.gateway(big), "the Python gateway on 50 MiB"),
        }, PAIRS)
        os.unlink(big_post.request)
        secs = lambda k: f"{t[k]:.3f} s"
        rows.append(("50 MiB attachment", secs("torvane"), secs("curl"), secs("floor"),
                     f"{t['torvane'] / t['curl']:.2f}", f"{t['torvane'] / t['floor']:.2f}",
                     "<= 1.2", secs("python"), f"{t['python'] / t['torvane']:.1f}x"))

        # Typical messages, 200 processes in a row.
        for name, make, size in (("30 KB text+HTML", text_html_message, 30_000),
                                 ("300 KB with a PDF", pdf_message, 300_000)):
            path = os.path.join(s, f"typical-{size}.eml")
            make(path, size)
            post, _ = reference_from_run(bench, path, f"typical-{size}")
            t = median_batches(bench, {
                "torvane": (lambda: bench.torvane(path), f"torvane on {name}"),
                "curl": (lambda: bench.curl(post), f"curl on {name}"),
                "floor": (lambda: bench.floor(post), f"floor_post on {name}"),
                "python": (lambda: bench.gateway(path), f"the Python gateway on {name}"),
            }, BATCHES, MESSAGES)
            rate = lambda k: f"{MESSAGES / t[k]:.0f}/s"
            rows.append((f"{name} ({os.path.getsize(path) // 1000} KB) x{MESSAGES}",
                         rate("torvane"), rate("curl"), rate("floor"),
                         f"{t['torvane'] / t['curl']:.2f}", f"{t['torvane'] / t['floor']:.2f}",
                         "<= 1.15", rate("python"), f"{t['python'] / t['torvane']:.1f}x"))

        # 5,000 small parts.
        many = os.path.join(s, "many.eml")
        many_parts_message(many, 5000)
        post, count = reference_from_run(bench, many, "many")
        t = median_runs(bench, {
            "torvane": (lambda: bench.torvane(many), "torvane on 5,000 parts"),
            "curl": (lambda: bench.curl(post), "curl on 5,000 parts"),
            "floor": (lambda: bench.floor(post), "floor_post on 5,000 parts"),
        }, max(3, PAIRS // 2))
        secs = lambda k: f"{t[k]:.3f} s"
        rows.append((f"5,000 small parts ({count} uploads)", secs("torvane"), secs("curl"),
                     secs("floor"), f"{t['torvane'] / t['curl']:.2f}",
                     f"{t['torvane'] / t['floor']:.2f}", "", "", ""))
        shutil.rmtree(os.path.join(s, "ref-many"))

        # Size sweep: time per MiB net of the start-up, and peak memory, with
        # curl and the floor posting the same document and part files (taken
        # from a torvane run) at every size, so that what the receiver's own
        # cost does to the figures shows beside torvane's. The small sizes are
        # a few ms beyond the start-up, so they get more runs.
        tiny = os.path.join(s, "tiny.eml")
        with open(tiny, "wb") as f:
            f.write(b"From: bench@example.org\r\nSubject: tiny\r\n\r\none line\r\n")
        tiny_post, _ = reference_from_run(bench, tiny, "tiny")
        base = median_runs(bench, {
            "torvane": (lambda: bench.torvane(tiny, peak_rss_run), "torvane on tiny"),
            "curl": (lambda: bench.curl(tiny_post), "curl on tiny"),
            "floor": (lambda: bench.floor(tiny_post), "floor_post on tiny"),
        }, 2 * PAIRS)
        sweep = []
        for mib in SWEEP:
            path = os.path.join(s, f"sweep-{mib}.eml")
            attachment_message(path, os.path.join(s, "sweep.bin"), mib)
            os.unlink(os.path.join(s, "sweep.bin"))
            post, _ = reference_from_run(bench, path, f"sweep-{mib}")
            peaks = []

            def torvane_run():
                result = bench.torvane(path, peak_rss_run)
                peaks.append(result[1])
                return result
            runs = 2 * PAIRS if mib <= 10 else max(3, PAIRS // 2) if mib < 200 else 5
            t = median_runs(bench, {
                "torvane": (torvane_run, f"torvane on {mib} MiB"),
                "curl": (lambda: bench.curl(post), f"curl on {mib} MiB"),
                "floor": (lambda: bench.floor(post), f"floor_post on {mib} MiB"),
            }, runs)
            shutil.rmtree(os.path.join(s, f"ref-sweep-{mib}"))
            os.unlink(path)
            os.unlink(post.request)
            sweep.append((mib, t["torvane"], max(peaks), t["curl"], t["floor"]))
    finally:
        bench.cleanup()

    cores = os.cpu_count()
    print(f"pipe mode, {cores} cores, load average {load_before} when it began, "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} when it ended; medians of {PAIRS} "
          f"runs (large messages) and of {BATCHES} batches (typical messages), contestants "
          "taking turns")
    head = ("case", "torvane", "curl", "floor", "/curl", "/floor", "target", "Python email",
            "torvane faster")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(head))
    print(line(tuple("-" * w for w in widths)))
    for r in rows:
        print(line(r))
    print("(/curl, /floor: torvane's time over curl's and over the floor's (floor_post: the same")
    print(" request prepared in one file and sent with sendfile); the target is for /curl; for")
    print(" typical messages the rates are messages per second)")
    print()
    per_mib = [(mib, t, rss, (t - base["torvane"]) / mib * 1000,
                (c - base["curl"]) / mib * 1000, c, f) for mib, t, rss, c, f in sweep]
    spread = lambda i: max(p[i] for p in per_mib) / min(p[i] for p in per_mib)
    print(f"size sweep (a one-line message takes {base['torvane'] * 1000:.1f} ms with torvane, "
          f"{base['curl'] * 1000:.1f} ms with curl, {base['floor'] * 1000:.1f} ms with the floor; "
          "per MiB is the time beyond that)")
    print(f"{'size':>8}  {'time':>9}  {'per MiB':>10}  {'peak RSS':>10}  {'curl per MiB':>12}  "
          f"{'ratio':>5}  {'curl':>9}  {'floor':>9}  {'/curl':>5}  {'/floor':>6}")
    for mib, t, rss, p, c, curl_t, floor_t in per_mib:
        print(f"{mib:>4} MiB  {t:>7.3f} s  {p:>7.2f} ms  {rss / 1024:>6.1f} MiB  {c:>9.2f} ms  "
              f"{p / c:>5.2f}  {curl_t:>7.3f} s  {floor_t:>7.3f} s  {t / curl_t:>5.2f}  "
              f"{t / floor_t:>6.2f}")
    print(f"spread of the per-MiB figures (largest / smallest): torvane {spread(3):.2f} "
          f"(target <= 1.3), curl {spread(4):.2f}")
    print(f"torvane's per MiB at {per_mib[-1][0]} MiB / at {per_mib[0][0]} MiB: "
          f"{per_mib[-1][3] / per_mib[0][3]:.2f}; peak RSS target < 16 MiB; /curl (whole "
          "times) target <= 1.2 at 50 and 200 MiB")

if __name__ == "__main__":
    main()
