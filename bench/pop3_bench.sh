#!/usr/bin/env bash
# pop3_bench - 1,000 messages of about 20 KB collected from a real Dovecot on
# 127.0.0.1 by torvane, with delivery, against the collectors a mail
# administrator would otherwise run
#
#   bash bench/pop3_bench.sh [BUILD_DIR]     (default: build)
#
# Once over plain POP3 and once over POP3S (TLS, the certificate checked
# against a CA made for the run, on every side). The mailbox is filled
# afresh before every run and emptied by every run (each contestant deletes
# what it fetched). Contestants, taking turns in an order that changes every
# round; medians of $RUNS (default 5) runs each:
#   torvane    the whole run: login, listing, RETR and DELE of each message
#              into the spool, then parsing and posting every message to a
#              minimal receiver of this script's own (HTTP/1.1, keep-alive,
#              an empty 200 at once);
#   python     bench/python_pop3_gateway.py (poplib, the email package, a
#              multipart post per message) posting to the same receiver;
#   fetchmail  each message handed to a `cat` MDA that writes it to a file:
#              collection alone, nothing parsed or posted;
#   getmail6   each message written into a maildir (its usual set-up):
#              collection alone, as fetchmail.
# Prints per protocol each contestant's time and messages per second and the
# ratio torvane / contestant (targets: at most 0.5 of python, at most 0.25 of
# fetchmail), with the load average before and after. The figures are only
# comparable within one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${TORVANE_BUILD:-$root/build}}" && pwd)
[[ -x $build/torvane ]] || { echo "pop3_bench: $build/torvane not built" >&2; exit 1; }
for tool in fetchmail getmail dovecot; do
  command -v "$tool" >/dev/null || { echo "pop3_bench: $tool not installed" >&2; exit 1; }
done

exec python3 - "$root" "$build/torvane" "${RUNS:-5}" "${MESSAGES:-1000}" <<'EOF'
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root, torvane, runs, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from torvane_e2e.dovecot import Dovecot  # noqa: E402
from torvane_e2e.tls import make_certificates  # noqa: E402

PASSWORD = "bench-pop3-pw"
TARGETS = {"python": 0.5, "fetchmail": 0.25}
COLLECT_ONLY = {"fetchmail", "getmail6"}


def make_message(i):
    lines = [b"From: bench@example.org", b"To: intake@example.org",
             b"Subject: bench message %d" % i, b"Message-ID: <%d@bench>" % i, b""]
    for n in range(250):
        text = b"line %04d of message %05d " % (n, i)
        lines.append((b"." if n % 25 == 0 else b"") + text + b"x" * (78 - len(text)))
    return b"\r\n".join(lines) + b"\r\n"


class Receiver(http.server.BaseHTTPRequestHandler):
    """Reads the whole post and answers an empty 200."""
    protocol_version = "HTTP/1.1"
    posts = 0

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 20))
            if not chunk:
                break
            length -= len(chunk)
        Receiver.posts += 1
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


scratch = tempfile.mkdtemp(prefix="torvane-pop3-bench-")
certs = make_certificates(os.path.join(scratch, "pki"), names="DNS:localhost,IP:127.0.0.1")
server = Dovecot({"alice": PASSWORD}, certs=certs)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{httpd.server_address[1]}/"
try:
    messages = [make_message(i) for i in range(count)]
    size = sum(len(m) for m in messages)
    spool = os.path.join(scratch, "spool")
    out = os.path.join(scratch, "fetched")
    maildir = os.path.join(scratch, "maildir")
    getmail_dir = os.path.join(scratch, "getmail")
    for d in (spool, out, getmail_dir) + tuple(os.path.join(maildir, s)
                                               for s in ("cur", "new", "tmp")):
        os.makedirs(d)
    env = dict(os.environ, HOME=scratch)
    if os.getuid() == 0:
        os.chmod(scratch, 0o755)
        for d in (maildir,) + tuple(os.path.join(maildir, s) for s in ("cur", "new", "tmp")):
            shutil.chown(d, "nobody")

    def write_configs(mode):
        """Each contestant's set-up for `mode` (plain or pop3s)."""
        port = server.port if mode == "plain" else server.pop3s_port
        tls = "" if mode == "plain" else '<tls value="pop3s" />'
        config = os.path.join(scratch, f"config-{mode}.xml")
        with open(config, "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{spool}/" />
    <libcurl value="libcurl.so.4" />
    <max_pop3_messages value="-1" />
  </global>
  <ssl><cainfo value="{certs.ca}" /></ssl>
  <pop3>
    <host value="127.0.0.1" /><port value="{port}" />{tls}
    <user value="alice" /><password value="{PASSWORD}" />
  </pop3>
  <key><parser url="{url}" user="b" password="b" /></key>
</configuration>
""")
        rc = os.path.join(scratch, f"fetchmailrc-{mode}")
        # fetchmail matches the certificate's DNS names only (not its IP
        # address), so it is told the name to expect.
        protection = ("sslproto ''" if mode == "plain" else
                      f"ssl sslcertck sslcertfile {certs.ca} sslcommonname localhost")
        with open(rc, "w") as f:
            f.write(f"set no syslog\npoll 127.0.0.1 service {port} protocol pop3 "
                    f"user alice password {PASSWORD} {protection} fetchall no rewrite "
                    f"mda \"cat > {out}/msg.$$\"\n")
        os.chmod(rc, 0o600)
        getmailrc = os.path.join(getmail_dir, f"getmailrc-{mode}")
        # getmail delivers nothing as root: its maildir is then nobody's.
        as_user = "user = nobody\n" if os.getuid() == 0 else ""
        retriever = ("type = SimplePOP3Retriever" if mode == "plain" else
                     f"type = SimplePOP3SSLRetriever\nca_certs = {certs.ca}\n"
                     "ssl_cert_hostname = localhost")
        with open(getmailrc, "w") as f:
            f.write(f"[retriever]\n{retriever}\nserver = 127.0.0.1\nport = {port}\n"
                    f"username = alice\npassword = {PASSWORD}\n\n"
                    f"[destination]\ntype = Maildir\npath = {maildir}/\n{as_user}\n"
                    "[options]\ndelete = true\nread_all = true\nverbose = 0\n"
                    "message_log_syslog = false\n")
        python = [sys.executable, os.path.join(root, "bench", "python_pop3_gateway.py"),
                  "127.0.0.1", str(port), "alice", PASSWORD, url, "b", "b", spool]
        if mode == "pop3s":
            python.append(certs.ca)
        return config, rc, getmailrc, python

    def clear(directory):
        for name in os.listdir(directory):
            os.unlink(os.path.join(directory, name))

    def timed(argv, **kwargs):
        start = time.monotonic()
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=None if os.environ.get("BENCH_VERBOSE") else
                              subprocess.DEVNULL, **kwargs)
        return time.monotonic() - start, done.returncode

    def run_torvane(config):
        Receiver.posts = 0
        took, status = timed([torvane, config, "error", os.path.join(scratch, "log.txt")],
                             cwd=scratch)
        if status != 0 or Receiver.posts != count:
            sys.exit(f"pop3_bench: torvane status {status}, {Receiver.posts} of {count} "
                     f"posted; see {scratch}/log.txt")
        clear(spool)  # its state file goes too: the mailbox is filled afresh
        return took

    def run_python(argv):
        Receiver.posts = 0
        took, status = timed(argv)
        if status != 0 or Receiver.posts != count:
            sys.exit(f"pop3_bench: python status {status}, {Receiver.posts} of {count} posted")
        clear(spool)
        return took

    def run_fetchmail(rc):
        took, status = timed(["fetchmail", "-f", rc, "--nodetach", "-s"], env=env, cwd=scratch)
        fetched = len(os.listdir(out))
        if status != 0 or fetched != count:
            sys.exit(f"pop3_bench: fetchmail status {status}, {fetched} of {count}")
        clear(out)
        return took

    def run_getmail(getmailrc):
        took, status = timed(["getmail", f"--getmaildir={getmail_dir}",
                              f"--rcfile={os.path.basename(getmailrc)}"], env=env)
        fetched = len(os.listdir(os.path.join(maildir, "new")))
        if status != 0 or fetched != count:
            sys.exit(f"pop3_bench: getmail6 status {status}, {fetched} of {count} "
                     "(BENCH_VERBOSE=1 shows its errors)")
        clear(os.path.join(maildir, "new"))
        for name in os.listdir(getmail_dir):  # what it remembers of the mailbox
            if name.startswith("oldmail"):
                os.unlink(os.path.join(getmail_dir, name))
        return took

    print(f"POP3 with delivery, {os.cpu_count()} cores: {count} messages of "
          f"{size / count / 1024:.1f} KiB, medians of {runs} runs, contestants taking turns; "
          f"load average {load()} before")
    for mode in ("plain", "pop3s"):
        config, rc, getmailrc, python = write_configs(mode)
        jobs = [("torvane", lambda: run_torvane(config)),
                ("python", lambda: run_python(python)),
                ("fetchmail", lambda: run_fetchmail(rc)),
                ("getmail6", lambda: run_getmail(getmailrc))]
        times = {name: [] for name, _ in jobs}
        for r in range(runs):
            turn = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
            for name, job in (turn if r % 2 == 0 else turn[::-1]):
                server.add_messages("alice", messages)
                os.sync()
                times[name].append(job())
                if server.messages("alice"):
                    sys.exit(f"pop3_bench: {name} ({mode}) left messages on the server")
        t = {name: statistics.median(v) for name, v in times.items()}
        print(f"{'POP3 (plain)' if mode == 'plain' else 'POP3S (TLS, certificate checked)'}:")
        print(f"  {'contestant':10s} {'time':>8s} {'msgs/s':>8s}  torvane/it  target")
        for name, _ in jobs:
            ratio = t["torvane"] / t[name]
            target = f"<= {TARGETS[name]:.2f}" if name in TARGETS else ""
            kind = "  (collects only, posts nothing)" if name in COLLECT_ONLY else ""
            print(f"  {name:10s} {t[name]:7.3f}s {count / t[name]:8.1f}  {ratio:10.2f}  "
                  f"{target:7s}{kind}")
    print(f"load average {load()} after")
finally:
    httpd.shutdown()
    server.stop()
    shutil.rmtree(scratch, ignore_errors=True)
EOF
