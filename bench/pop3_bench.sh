#!/usr/bin/env bash
# pop3_bench - 1,000 messages of about 20 KB collected from a real Dovecot on
# 127.0.0.1, by torvane and by fetchmail
#
#   bash bench/pop3_bench.sh [BUILD_DIR]     (default: build)
#
# Measured in this run, best of $RUNS (default 3) each, the mailbox filled
# afresh before every run and emptied by every run (both delete what they
# fetched), once over plain POP3 and once over POP3S (TLS with the
# certificate checked against a CA made for the run, on both sides):
#   torvane:   the whole run: USER/PASS/STAT/LIST, RETR and DELE of each
#              message into the spool, then parsing and posting every message
#              to a minimal receiver of this script's own that answers an
#              empty 200 at once;
#   fetchmail: the same mailbox, each message handed to an MDA that writes it
#              to a file (plain: sslproto '' so that it does not try STLS;
#              POP3S: ssl, sslcertck with the same CA).
# Prints, per protocol, both times, messages per second and the ratio
# torvane / fetchmail (target: at most 1.0), and torvane's time for
# collecting and storing alone (no HTTP library, nothing posted). The
# figures are only comparable within one run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${TORVANE_BUILD:-$root/build}}" && pwd)
[[ -x $build/torvane ]] || { echo "pop3_bench: $build/torvane not built" >&2; exit 1; }
command -v fetchmail >/dev/null || { echo "pop3_bench: fetchmail not installed" >&2; exit 1; }
command -v dovecot >/dev/null || { echo "pop3_bench: dovecot not installed" >&2; exit 1; }

exec python3 - "$root" "$build/torvane" "${RUNS:-3}" "${MESSAGES:-1000}" <<'EOF'
import http.server
import os
import shutil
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


scratch = tempfile.mkdtemp(prefix="torvane-pop3-bench-")
certs = make_certificates(os.path.join(scratch, "pki"), names="DNS:localhost,IP:127.0.0.1")
server = Dovecot({"alice": PASSWORD}, certs=certs)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
try:
    messages = [make_message(i) for i in range(count)]
    size = sum(len(m) for m in messages)
    spool = os.path.join(scratch, "spool")
    out = os.path.join(scratch, "fetched")
    os.makedirs(spool)
    os.makedirs(out)

    def write_configs(mode):
        """torvane's configuration (and the one without HTTP library) and
        fetchmail's rc file for `mode` (plain or pop3s)."""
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
  <key><parser url="http://127.0.0.1:{httpd.server_address[1]}/" user="b" password="b" /></key>
</configuration>
""")
        # The same without a loadable HTTP library: the messages are collected
        # and stored, then nothing is posted; this shows how the time divides.
        config_collect = os.path.join(scratch, f"config-collect-{mode}.xml")
        with open(config) as f, open(config_collect, "w") as g:
            g.write(f.read().replace("libcurl.so.4", "/nonexistent/libcurl.so"))
        rc = os.path.join(scratch, f"fetchmailrc-{mode}")
        protection = ("sslproto ''" if mode == "plain" else
                      f"ssl sslcertck sslcertfile {certs.ca} sslcommonname localhost")
        # fetchmail matches the certificate's DNS names only (not its IP
        # address), so it is told the name to expect.
        name = "127.0.0.1"
        with open(rc, "w") as f:
            f.write(f"set no syslog\npoll {name} service {port} protocol pop3 "
                    f"user alice password {PASSWORD} {protection} fetchall no rewrite "
                    f"mda \"cat > {out}/msg.$$\"\n")
        os.chmod(rc, 0o600)
        return config, config_collect, rc

    env = dict(os.environ, HOME=scratch)

    def fill():
        server.add_messages("alice", messages)
        assert len(server.messages("alice")) == count

    def clear_spool():
        """Every run starts from an empty spool: the mailbox is filled
        afresh, so its state file (UIDL) is dropped with the stored copies."""
        for name in os.listdir(spool):
            os.unlink(os.path.join(spool, name))

    def run_torvane(config):
        Receiver.posts = 0
        start = time.monotonic()
        done = subprocess.run([torvane, config, "error", os.path.join(scratch, "log.txt")],
                              stdin=subprocess.DEVNULL, cwd=scratch)
        elapsed = time.monotonic() - start
        if done.returncode != 0 or Receiver.posts != count:
            sys.exit(f"pop3_bench: torvane status {done.returncode}, "
                     f"{Receiver.posts} of {count} posted; see {scratch}/log.txt")
        clear_spool()
        return elapsed

    def run_collect_only(config_collect):
        start = time.monotonic()
        done = subprocess.run([torvane, config_collect, "error",
                               os.path.join(scratch, "log-collect.txt")],
                              stdin=subprocess.DEVNULL, cwd=scratch)
        elapsed = time.monotonic() - start
        stored = [n for n in os.listdir(spool) if n.startswith("torvmail_")]
        if done.returncode != 70 or len(stored) != count:
            sys.exit(f"pop3_bench: collection only: status {done.returncode}, "
                     f"{len(stored)} of {count} stored")
        clear_spool()
        return elapsed

    def run_fetchmail(rc):
        start = time.monotonic()
        done = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "-s"],
                              stdin=subprocess.DEVNULL, env=env, cwd=scratch,
                              stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        fetched = len(os.listdir(out))
        if done.returncode != 0 or fetched != count:
            sys.exit(f"pop3_bench: fetchmail status {done.returncode}, {fetched} of {count}")
        for name in os.listdir(out):
            os.unlink(os.path.join(out, name))
        return elapsed

    print(f"{count} messages, {size / count / 1024:.1f} KiB each, best of {runs}")
    for mode in ("plain", "pop3s"):
        config, config_collect, rc = write_configs(mode)
        best = {"torvane": None, "fetchmail": None, "collect": None}
        for r in range(runs):
            # Alternate the order so that neither always runs on a warmer machine.
            order = [("torvane", lambda: run_torvane(config)),
                     ("fetchmail", lambda: run_fetchmail(rc)),
                     ("collect", lambda: run_collect_only(config_collect))]
            for name, run in (order if r % 2 == 0 else order[::-1]):
                fill()
                elapsed = run()
                if server.messages("alice"):
                    sys.exit(f"pop3_bench: {name} ({mode}) left messages on the server")
                best[name] = elapsed if best[name] is None else min(best[name], elapsed)
        print(f"{'POP3 (plain)' if mode == 'plain' else 'POP3S (TLS, certificate checked)'}:")
        for name in ("torvane", "fetchmail"):
            print(f"  {name:9s} {best[name]:7.3f} s  {count / best[name]:8.1f} messages/s")
        print(f"  ratio torvane/fetchmail: {best['torvane'] / best['fetchmail']:.2f} "
              "(target <= 1.00)")
        print(f"  of torvane's run, collecting and storing alone: {best['collect']:.3f} s "
              f"({best['collect'] / best['fetchmail']:.2f} of fetchmail's time)")
finally:
    httpd.shutdown()
    server.stop()
    shutil.rmtree(scratch, ignore_errors=True)
EOF
