"""The LMTP service under a real mail transfer agent: a private Postfix
instance delivers to torvane over lmtp:unix:SOCKET, and Postfix's log
gives each recipient's verdict: "sent" for 250, "deferred" for 451 (and
sent once the cause is gone and the queue is flushed), "bounced" for 550.
Also a 50 MiB message, and a service stopped hard during DATA (Postfix
keeps the message and brings it again once torvane is back; the receiver
gets it once)."""

import os
import signal
import tempfile
import time
import unittest
import shutil

from torvane_e2e import BIN, SYSTEM_LIBCURL, config_xml
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.lmtp import LmtpService
from torvane_e2e.postfix import Postfix, postfix_available
from torvane_e2e.receiver import ClosedPort, Receiver

MESSAGE = (b"From: sender@sender.example\nTo: list@test.example\n"
           b"Subject: over LMTP\nMessage-ID: <lmtp-pf@sender.example>\n"
           b"\nHello from the MTA.\n.a dotted line\n")


@unittest.skipUnless(postfix_available(), "needs root and Postfix (scripts/setup-deps test)")
class PostfixLmtpTest(unittest.TestCase):

    def setUp(self):
        if not os.access(BIN, os.X_OK):
            self.skipTest(f"torvane binary not built: {BIN}")
        self.tmp = tempfile.mkdtemp(prefix="torvane-lmtp-postfix-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)  # Postfix's lmtp client (user postfix) reaches the socket
        self.spool = os.path.join(self.tmp, "spool")
        os.mkdir(self.spool, 0o700)
        self.socket = os.path.join(self.tmp, "lmtp")
        self.log_path = os.path.join(self.tmp, "torvane.log")
        self.receiver = Receiver(os.path.join(self.tmp, "received"))
        self.addCleanup(self.receiver.stop)
        self.mta = Postfix(os.path.join(self.tmp, "postfix"), transports={}, routes={
            rcpt: f"lmtp:unix:{self.socket}" for rcpt in
            ("one@test.example", "a@test.example", "b@test.example", "c@test.example",
             "big@test.example", "late@test.example")},
            user="nobody", main_extra="message_size_limit = 0\n")
        self.mta.start()
        self.addCleanup(self.mta.stop)

    def config(self, url):
        path = os.path.join(self.tmp, "config.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config_xml(tmp_dir=self.spool + "/", global_settings={
                "libcurl": SYSTEM_LIBCURL, "envelope": 1, "lmtp": self.socket,
                "lmtp_group": "postfix", "lmtp_mode": "0660"},
                keys=[{"url": url, "user": USER, "password": PASSWORD}]))
        return path

    def serve(self, url):
        service = LmtpService(self.config(url), self.log_path, self.tmp, self.socket)
        self.addCleanup(service.stop)
        return service

    def wait_for_status(self, rcpt, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            statuses = self.mta.statuses(rcpt)
            if len(statuses) >= count:
                return statuses
            time.sleep(0.1)
        self.fail(f"no status for {rcpt}; log:\n" + "\n".join(self.mta.delivery_lines()))

    def test_each_recipient_gets_its_own_status(self):
        self.serve(self.receiver.url("refuse=b@test.example&fail=c@test.example"))
        self.mta.send("one@test.example", MESSAGE)
        self.assertTrue(self.wait_for_status("one@test.example")[0].startswith(
            "sent (250 2.0.0 <one@test.example> delivered)"))
        self.mta.send("a@test.example b@test.example c@test.example", MESSAGE)
        a = self.wait_for_status("a@test.example")[0]
        b = self.wait_for_status("b@test.example")[0]
        c = self.wait_for_status("c@test.example")[0]
        self.assertTrue(a.startswith("sent (250 2.0.0 <a@test.example> delivered)"), a)
        self.assertTrue(b.startswith("bounced ("), b)
        self.assertIn("550 5.7.1 <b@test.example> refused by the parser script: "
                      "no such user b@test.example", b)
        self.assertTrue(c.startswith("deferred ("), c)
        self.assertIn("451 4.3.0 <c@test.example> not delivered now: failed (HTTP 503)", c)
        posts = [p.extras["envelope_to"] for p in self.receiver.posts()]
        self.assertEqual(sorted(posts), ["a@test.example", "b@test.example", "c@test.example",
                                         "one@test.example"])
        # Postfix gave the three recipients in one transaction: one stored copy.
        xml = [p.xml for p in self.receiver.posts()[1:]]
        self.assertEqual(len({x.split(b"<torvmail>")[1].split(b"<")[0] for x in xml}), 1)
        for line in self.mta.delivery_lines():
            print(line)

    def test_a_receiver_down_defers_and_the_flush_delivers_once(self):
        down = ClosedPort()
        self.addCleanup(down.release)
        service = self.serve(f"http://127.0.0.1:{down.port}/")
        self.mta.send("late@test.example", MESSAGE)
        self.assertTrue(self.wait_for_status("late@test.example")[0].startswith("deferred ("))
        down.release()
        later = Receiver(os.path.join(self.tmp, "later"), port=down.port)
        self.addCleanup(later.stop)
        self.mta.flush()
        statuses = self.wait_for_status("late@test.example", 2)
        self.assertTrue(statuses[1].startswith("sent (250 2.0.0"), statuses)
        self.assertEqual(len(later.posts()), 1)
        self.assertEqual(os.listdir(self.spool), [])
        self.assertEqual(service.stop(), 0)

    def test_a_message_of_50_mib(self):
        self.serve(self.receiver.url())
        body = (b"0123456789abcdef" * 4 + b"\n") * (50 * 1024 * 1024 // 65)
        self.mta.send("big@test.example", MESSAGE + body)
        status = self.wait_for_status("big@test.example", timeout=180)[0]
        self.assertTrue(status.startswith("sent (250 2.0.0"), status)
        posts = self.receiver.posts()
        self.assertEqual(len(posts), 1)
        self.assertGreater(sum(u.size for u in posts[0].uploads), 50 * 1024 * 1024)
        self.assertEqual(os.listdir(self.spool), [])

    def test_stopped_hard_during_data_postfix_brings_it_again_once(self):
        service = self.serve(self.receiver.url())
        body = (b"0123456789abcdef" * 4 + b"\n") * (50 * 1024 * 1024 // 65)
        self.mta.send("big@test.example", MESSAGE + body)
        deadline = time.monotonic() + 60
        while not any(l.text.startswith("LMTP: DATA from") for l in service.log()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        service.signal(signal.SIGTERM)  # the first lets the transaction end,
        time.sleep(0.05)                # (two at once would be taken as one)
        service.signal(signal.SIGTERM)  # the second stops at once
        self.assertEqual(service.wait(), 70)
        first = self.wait_for_status("big@test.example")[0]
        self.assertFalse(os.path.exists(self.socket))
        if first.startswith("deferred"):
            self.assertEqual(self.receiver.posts(), [])
            service = self.serve(self.receiver.url())
            self.mta.flush()
            deadline = time.monotonic() + 180
            while not any(s.startswith("sent (250 2.0.0") for s in
                          self.mta.statuses("big@test.example")):
                self.assertLess(time.monotonic(), deadline, self.mta.statuses("big@test.example"))
                time.sleep(0.5)
                self.mta.flush()
        else:  # the message was all there and posted before the stop took
            self.assertTrue(first.startswith("sent (250 2.0.0"), first)
        self.assertEqual(len(self.receiver.posts()), 1)
        print("first attempt:", first)


if __name__ == "__main__":
    unittest.main()
