"""The IMAP client against a real Dovecot imapd (IMAPS, and STARTTLS on the
plain listener, with a CA made for the test), driven by the small program
cimap_probe: a collection (fetch every message, one too large told by a
partial fetch, move one to a folder that
does not exist yet, set \\Seen on one, delete one), IDLE push of a message
written into the mailbox, and the refusals (a wrong password, a
certificate from another CA)."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from torvane_e2e.dovecot import Dovecot
from torvane_e2e.tls import make_certificates

PASSWORD = "imap-Qx81-secret"
PROBE = os.path.join(os.environ.get("TORVANE_BUILD", "../../build"), "tests", "cimap_probe")


def message(n):
    return (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: m" + str(n).encode() +
            b"\r\n\r\nbody " + str(n).encode() + b"\r\n.\r\n)\r\nA9 OK not a reply\r\n")


class ImapClientCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="torvane-pki-")
        cls.certs = make_certificates(os.path.join(cls.pki, "good"))
        cls.other = make_certificates(os.path.join(cls.pki, "other"))
        cls.dovecot = Dovecot({"alice": PASSWORD, "bob": PASSWORD}, certs=cls.certs,
                              imap=True)

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="torvane-imap-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.dovecot.drain("alice")
        self.dovecot.drain("bob")

    def probe_args(self, tls, mode, password=PASSWORD, cafile=None, user="alice"):
        port = self.dovecot.imaps_port if tls == "imaps" else self.dovecot.imap_port
        return [PROBE, "127.0.0.1", str(port), tls, cafile or self.certs.ca, user,
                password, mode, self.dir]

    def probe(self, tls, mode="collect", **kwargs):
        run = subprocess.run(self.probe_args(tls, mode, **kwargs), capture_output=True,
                             text=True, timeout=60)
        return run, run.stdout.splitlines()

    def seen_flags(self, user):
        cur = os.path.join(self.dovecot.base, "mail", user, "cur")
        return sorted(name.rsplit(":2,", 1)[-1] for name in os.listdir(cur))

    def test_collect(self):
        for tls, user in (("imaps", "alice"), ("starttls", "bob")):
            with self.subTest(tls=tls):
                sent = [message(n) for n in range(1, 5)]
                large = message(5) + b"x" * (1 << 20) + b"\r\n"
                self.dovecot.add_messages(user, sent + [large])
                run, lines = self.probe(tls, user=user)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("logged in idle=1 move=1 uidplus=1", lines)
                fetched = [line.split() for line in lines if line.startswith("fetched ")]
                self.assertEqual(len(fetched), 4)
                # Past the probe's limit of 1 MiB: told by its first bytes
                # (a partial fetch) and its size, and left in the folder.
                self.assertIn(f"too large 5 {len(large)}", lines)
                for (_, _, size, path), want in zip(fetched, sent):
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), want)
                    self.assertEqual(int(size), len(want))
                # The first went to Done (made on TRYCREATE), the second is
                # \Seen, the third gone, the fourth untouched.
                self.assertEqual(self.dovecot.messages(user, folder="Done"), [sent[0]])
                self.assertEqual(sorted(self.dovecot.messages(user)),
                                 sorted([sent[1], sent[3], large]))
                self.assertEqual(self.seen_flags(user), ["", "", "S"])
                self.assertIn("logged out", lines)
                self.assertNotIn(PASSWORD, run.stderr)

    def test_idle_push(self):
        proc = subprocess.Popen(self.probe_args("imaps", "idle"), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.kill)
        for line in proc.stdout:
            if line.strip() == "idling":
                break
        written = time.monotonic()
        self.dovecot.add_messages("alice", [message(9)])
        announced = proc.stdout.readline().split()
        latency = time.monotonic() - written
        proc.wait(timeout=30)
        self.assertEqual(announced, ["exists", "1"])
        self.assertEqual(proc.returncode, 0)
        print(f"IDLE: written to announced in {latency:.3f} s", flush=True)

    def test_refused(self):
        cases = [
            ("wrong password", dict(tls="imaps", password="wrong"), "failed login"),
            ("another CA", dict(tls="imaps", cafile=self.other.ca),
             "failed connect: TLS handshake failed: certificate verify failed"),
            ("another CA after STARTTLS", dict(tls="starttls", cafile=self.other.ca),
             "failed connect: TLS handshake failed: certificate verify failed"),
        ]
        for name, kwargs, want in cases:
            with self.subTest(name):
                run, lines = self.probe(**kwargs)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(lines and lines[-1].startswith(want), run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
