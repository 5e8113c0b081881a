"""torvane's LMTP service as a test starts it, and a client that reads
the replies LMTP gives after DATA, one per recipient (smtplib.LMTP reads
only the first).

    service = LmtpService(config, log_path, cwd)   # started; socket ready
    self.addCleanup(service.stop)                   # SIGTERM, then kill, by pid
    client = Client(service.address)
    client.command("LHLO test")                     # -> (code, text)
    client.transaction("s@x", ["a@y", "b@y"], body) # -> (rcpt replies, data replies)
"""

import os
import signal
import smtplib
import socket
import subprocess
import time

from torvane_e2e import BIN, read_log


class LmtpService:
    """torvane CONFIG LEVEL LOG started as the long-running LMTP service;
    ready once its listening line is in the log."""

    def __init__(self, config, log_path, cwd, address, level="debug", timeout=20.0):
        self.log_path = log_path
        self.address = address
        self.process = subprocess.Popen([BIN, config, level, log_path], cwd=cwd,
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return  # ended at once: the caller looks at returncode and the log
            if any(l.text.startswith("LMTP: listening on") for l in self.log()):
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("the LMTP service did not start")

    def log(self):
        return read_log(self.log_path) if os.path.exists(self.log_path) else []

    def signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def wait(self, timeout=30.0):
        """The exit status once the process has ended."""
        try:
            return self.process.wait(timeout=timeout)
        finally:
            if self.process.stderr:
                self.process.stderr.close()

    def stop(self):
        """SIGTERM; after 30 s SIGKILL. Returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
        return self.wait()


def connect_socket(address, timeout=30.0):
    """A connected socket to a socket path or "HOST:PORT"."""
    if address.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(address)
        return s
    host, port = address.rsplit(":", 1)
    return socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)


class Client:
    """An LMTP client over smtplib's reply reader, for the dialogue and its
    edges: raw command lines, and every reply after DATA."""

    def __init__(self, address, timeout=30.0):
        self.smtp = smtplib.LMTP()
        self.smtp.sock = connect_socket(address, timeout)
        self.smtp.file = None
        self.greeting = self.smtp.getreply()

    def send(self, data):
        self.smtp.sock.sendall(data)

    def reply(self):
        code, text = self.smtp.getreply()
        return code, text.decode("ascii", "replace")

    def command(self, line):
        self.send(line.encode() + b"\r\n")
        return self.reply()

    def transaction(self, sender, recipients, body, lhlo=True):
        """LHLO (once), MAIL, RCPT for each, DATA with `body` dot-stuffed,
        then one reply per accepted recipient. Returns (the RCPT replies,
        the replies after the message) or, when DATA is refused, (the
        RCPT replies, [the DATA reply])."""
        if lhlo:
            self.command("LHLO test.example")
        code, text = self.command(f"MAIL FROM:<{sender}>")
        if code != 250:
            raise AssertionError(f"MAIL refused: {code} {text}")
        rcpt = [self.command(f"RCPT TO:<{r}>") for r in recipients]
        code, text = self.command("DATA")
        if code != 354:
            return rcpt, [(code, text)]
        self.send(stuff(body) + b".\r\n")
        accepted = sum(1 for c, _ in rcpt if c == 250)
        return rcpt, [self.reply() for _ in range(accepted)]

    def close(self):
        try:
            self.smtp.sock.close()
        except OSError:
            pass


def stuff(body):
    """The message as LMTP sends it: CR LF line ends, a dot doubled at the
    start of a line, a line end at the end."""
    lines = body.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
