"""Pipe mode under a real mail transfer agent: a private Postfix instance
delivers to torvane through pipe transports that run it as an unprivileged
user of its own, the way an administrator installs it. Postfix's log gives
the verdict of each case: exit 0 is "sent", 75 "deferred" (kept and tried
again), 70 "bounced".

One instance serves the whole table: every case has its own transport,
configuration, temporary directory and log.
"""

import os
import re
import shutil
import socket
import tempfile
import threading
import unittest

from torvane_e2e import BIN, SYSTEM_LIBCURL, config_xml, read_log
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.postfix import Postfix, ensure_user, postfix_available
from torvane_e2e.receiver import ClosedPort, Receiver

PIPE_USER = "torvane-e2e"
MESSAGE = (b"From: sender@sender.example\nTo: someone@test.example\n"
           b"Subject: through postfix\nMessage-ID: <pf-{name}@sender.example>\n"
           b"\nHello from the MTA.\n")


class SilentPeer:
    """Accepts connections and never answers (a hung parser script)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@unittest.skipUnless(postfix_available(), "needs root and Postfix (scripts/setup-deps test)")
class PostfixPipeTest(unittest.TestCase):

    # (name, url kind, tempfail, stall time-out, spool writable,
    #  want first status word, want exit status in the MARK line,
    #  want stored copies kept)
    CASES = [
        ("delivered", "good", 1, None, True, "sent", 0, 0),
        ("down_tempfail", "down", 1, None, True, "deferred", 75, 0),
        ("down_no_tempfail", "down2", 0, None, True, "bounced", 70, 1),
        ("http500", "status=500", 1, None, True, "deferred", 75, 0),
        ("reply_tempfail", "reply=no%20such%20list", 1, None, True, "bounced", 70, 1),
        ("reply_no_tempfail", "reply=no%20such%20list", 0, None, True, "bounced", 70, 1),
        ("never_answers", "silent", 1, 1, True, "deferred", 75, 0),
        ("spool_not_writable", "good", 1, None, False, "deferred", 75, 0),
    ]

    # What torvane says on standard output, which Postfix puts into the
    # bounce or deferral after "Command output: " (no URL, no password).
    REASONS = {
        "down_tempfail": "torvane: failed (Failed to connect to 127.0.0.1 port ",
        "down_no_tempfail": "torvane: failed (Failed to connect to 127.0.0.1 port ",
        "http500": "torvane: failed (HTTP 500)",
        "reply_tempfail": 'torvane: refused "no such list"',
        "reply_no_tempfail": 'torvane: refused "no such list"',
        "never_answers": "torvane: failed (Operation too slow.",
        "spool_not_writable": "torvane: the message could not be stored in the temporary "
                              "directory",
    }

    @classmethod
    def setUpClass(cls):
        if not os.access(BIN, os.X_OK):
            raise unittest.SkipTest(f"torvane binary not built: {BIN}")
        cls.uid, cls.gid = ensure_user(PIPE_USER)
        cls.base = tempfile.mkdtemp(prefix="torvane-postfix-")
        os.chmod(cls.base, 0o755)
        # The pipe user must be able to run the program wherever the
        # checkout lives (a home folder may be closed to others): it runs a
        # copy in the instance's own folder.
        program = os.path.join(cls.base, "torvane")
        shutil.copy2(BIN, program)
        os.chmod(program, 0o755)
        cls.receiver = Receiver(os.path.join(cls.base, "received"))
        cls.silent = SilentPeer()
        # Held closed until the receiver comes back on the first.
        cls.down, cls.down2 = ClosedPort(), ClosedPort()
        urls = {"good": cls.receiver.url(),
                "down": f"http://127.0.0.1:{cls.down.port}/",
                "down2": f"http://127.0.0.1:{cls.down2.port}/",
                "silent": f"http://127.0.0.1:{cls.silent.port}/"}
        transports, routes = {}, {}
        for index, (name, kind, tempfail, stall, writable, *_ignored) in enumerate(cls.CASES):
            case_dir = os.path.join(cls.base, name)
            spool = os.path.join(case_dir, "spool")
            logs = os.path.join(case_dir, "log")
            for directory in (case_dir, spool, logs):
                os.mkdir(directory)
            os.chmod(case_dir, 0o755)
            # As the README says: the temporary directory and the log folder
            # belong to the torvane user, mode 0700; the configuration is
            # readable by it.
            for directory in (spool, logs):
                os.chown(directory, cls.uid, cls.gid)
                os.chmod(directory, 0o700)
            if not writable:
                os.chown(spool, 0, 0)
                os.chmod(spool, 0o755)
            url = urls.get(kind) or cls.receiver.url(kind)
            settings = {"libcurl": SYSTEM_LIBCURL, "tempfail": tempfail}
            if stall is not None:
                settings["http_stall_timeout"] = stall
            config = os.path.join(case_dir, "config.xml")
            with open(config, "w", encoding="utf-8") as f:
                f.write(config_xml(tmp_dir=spool + "/", global_settings=settings,
                                   keys=[{"url": url, "user": USER, "password": PASSWORD}]))
            os.chown(config, 0, cls.gid)
            os.chmod(config, 0o640)
            transport = f"tv{index}"
            transports[transport] = [program, config, "warn", os.path.join(logs, "log.txt")]
            routes[f"{name}@test.example"] = transport
        cls.mta = Postfix(os.path.join(cls.base, "postfix"), transports, routes, PIPE_USER)
        try:
            cls.mta.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop() if getattr(cls, "mta", None) else None
        cls.receiver.stop()
        cls.silent.stop()
        cls.down.release()
        cls.down2.release()
        if getattr(cls, "late_receiver", None):
            cls.late_receiver.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def case_files(self, name, prefix):
        spool = os.path.join(self.base, name, "spool")
        return sorted(n for n in os.listdir(spool) if n.startswith(prefix))

    def test_table(self):
        for name, *_ignored in self.CASES:
            self.mta.send(f"{name}@test.example", MESSAGE.replace(b"{name}", name.encode()))
        seen = {}
        for (name, kind, tempfail, stall, writable, want_word, want_exit,
             want_kept) in self.CASES:
            with self.subTest(name):
                rcpt = f"{name}@test.example"
                (status,) = self.mta.wait_for_status(rcpt, timeout=90)[:1]
                seen[name] = status
                self.assertEqual(status.split()[0], want_word, status)
                if name in self.REASONS:
                    self.assertIn("Command output: " + self.REASONS[name], status)
                else:
                    self.assertNotIn("Command output", status)
                self.assertNotIn("http://", status)
                self.assertNotIn(PASSWORD, status)
                log = read_log(os.path.join(self.base, name, "log", "log.txt"))
                marks = [l.text for l in log if l.level == "MARK"
                         and l.text.startswith("Message ")]
                self.assertEqual(len(marks), 1, log)
                self.assertTrue(marks[0].endswith(f"; exit {want_exit}"), marks[0])
                self.assertEqual(len(self.case_files(name, "torvmail_")), want_kept)
                self.assertEqual(self.case_files(name, "torvmime_"), [])
                if kind == "silent":
                    # Ended by the stall time-out, not by Postfix's limit.
                    self.assertIn("Operation too slow", marks[0])
                    taken = float(re.search(r" (\d+\.\d\d) s; exit", marks[0]).group(1))
                    self.assertLess(taken, 20)  # 1 s, over libcurl's 5 s window
                if not writable:
                    self.assertIn(("FATAL", "Reason: Permission denied"), log)

        # The receiver comes back: a retry of the queue delivers the
        # deferred message, once.
        self.down.release()
        type(self).late_receiver = Receiver(os.path.join(self.base, "late"),
                                            port=self.down.port)
        self.mta.flush()
        statuses = self.mta.wait_for_status("down_tempfail@test.example", count=2)
        seen["down_tempfail (after postqueue -f)"] = statuses[1]
        self.assertEqual(statuses[1].split()[0], "sent", statuses)
        self.assertEqual(len(self.late_receiver.posts()), 1)
        self.assertEqual(self.case_files("down_tempfail", "torvmail_"), [])
        for name, status in seen.items():
            print(f"postfix {name}: status={status}", flush=True)
        for line in self.mta.delivery_lines():
            print(f"postfix log: {line}", flush=True)


if __name__ == "__main__":
    unittest.main()
