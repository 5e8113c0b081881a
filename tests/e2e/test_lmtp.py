"""The LMTP service against Python's LMTP client and the real receiver:
one post per recipient with its own reply, the kept copy of a refused
recipient, a receiver that is down, the protocol's edges (order of
commands, pipelining, a 1 MB command line, garbage, SIZE), the time limits
of a command and of a DATA that never ends, SIGHUP and SIGTERM, and the
addresses it may listen on."""

import collections
import os
import re
import select
import signal
import threading
import time
import unittest

from torvane_e2e import SYSTEM_LIBCURL, stored_files
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.lmtp import Client, LmtpService
from torvane_e2e.receiver import ClosedPort, free_port

MESSAGE = (b"From: a@example.org\r\nTo: intake@example.org\r\n"
           b"Message-ID: <lmtp-1@example.org>\r\nSubject: over LMTP\r\n\r\n"
           b"first line\r\n.a line that starts with a dot\r\n..two dots\r\n")


class LmtpCase(DeliveryCase):

    def start(self, keys=None, address=None, **settings):
        self.address = address or self.path("lmtp.sock")
        global_settings = {"libcurl": SYSTEM_LIBCURL, "envelope": 1, "lmtp": self.address}
        global_settings.update(settings)
        config = self.write_config(global_settings=global_settings,
                                   keys=keys if keys is not None else [self.entry()])
        self.service = LmtpService(config, self.log_path, self.tmp, self.address)
        self.addCleanup(self.service.stop)
        return self.service

    def client(self):
        c = Client(self.address)
        self.addCleanup(c.close)
        return c

    def marks(self):
        return [l.text for l in self.service.log() if l.level == "MARK" and l.text.startswith("Message ")]


class RecipientsTest(LmtpCase):

    def test_each_recipient_gets_the_reply_of_its_own_post(self):
        self.start(keys=[self.entry("refuse=bob@example.org")],
                   lmtp_recipients="alice@example.org, @example.org, carol@other.example")
        c = self.client()
        rcpt, data = c.transaction("sender@example.net",
                                   ["alice@example.org", "bob@example.org",
                                    "mallory@elsewhere.example", "Carol@Other.Example"],
                                   MESSAGE)
        self.assertEqual([code for code, _ in rcpt], [250, 250, 550, 250])
        self.assertTrue(rcpt[2][1].startswith("5.1.1 <mallory@elsewhere.example>"), rcpt[2])
        self.assertEqual([code for code, _ in data], [250, 550, 250])
        self.assertEqual(data[1][1], "5.7.1 <bob@example.org> refused by the parser script: "
                                     "no such user bob@example.org")
        self.assertEqual(c.command("QUIT")[0], 221)
        posts = self.receiver.posts()
        self.assertEqual([p.extras["envelope_to"] for p in posts],
                         ["alice@example.org", "bob@example.org", "Carol@Other.Example"])
        self.assertEqual({p.extras["envelope_from"] for p in posts}, {"sender@example.net"})
        # Stored once, parsed once: one copy named in every post.
        self.assertEqual(len({p.xml.split(b"<torvmail>")[1].split(b"<")[0] for p in posts}), 1)
        self.assertIn(b"..two dots", posts[0].uploads[0].data.replace(b"\r\n", b"\n"))
        self.assertNotIn(b"\n..a line", posts[0].uploads[0].data)
        # The refused recipient's copy is kept with its record; nothing else stays.
        names = sorted(os.listdir(self.spool))
        self.assertEqual(len(stored_files(self.spool)), 1, names)
        self.assertEqual(len([n for n in names if n.startswith("torvkept_")]), 1, names)
        marks = self.marks()
        self.assertEqual(len(marks), 3, marks)
        self.assertTrue(marks[1].endswith("rcpt <bob@example.org> 550 kept"), marks[1])
        self.assertTrue(marks[0].endswith("rcpt <alice@example.org> 250"), marks[0])

    def test_two_refused_recipients_keep_a_copy_each(self):
        self.start(keys=[self.entry("reply=NO")])
        rcpt, data = self.client().transaction("s@example.net", ["a@x.example", "b@x.example"],
                                               MESSAGE)
        self.assertEqual([code for code, _ in data], [550, 550])
        kept = stored_files(self.spool)
        self.assertEqual(len(kept), 2)
        self.assertEqual(len([n for n in os.listdir(self.spool) if n.startswith("torvkept_")]), 2)
        # Each recipient's MARK line names the copy kept for it, so that a
        # re-import from the log takes the right file.
        marks = self.marks()
        self.assertEqual(len(marks), 2, marks)
        named = [m.split()[1].rstrip(":") for m in marks]
        self.assertEqual(sorted(named), sorted(os.path.basename(k) for k in kept), marks)

    def test_a_receiver_that_fails_gives_451_and_keeps_nothing(self):
        down = ClosedPort()
        self.addCleanup(down.release)
        self.start(keys=[{"url": f"http://127.0.0.1:{down.port}/", "user": "u", "password": "p"}])
        _, data = self.client().transaction("s@example.net", ["a@x.example"], MESSAGE)
        self.assertEqual(data[0][0], 451)
        self.assertTrue(data[0][1].startswith("4.3.0 <a@x.example> not delivered now: failed ("),
                        data[0])
        self.assertEqual(os.listdir(self.spool), [])

    def test_http_503_for_one_recipient_defers_only_that_one(self):
        self.start(keys=[self.entry("fail=b@x.example")])
        _, data = self.client().transaction("s@example.net", ["a@x.example", "b@x.example"],
                                            MESSAGE)
        self.assertEqual([code for code, _ in data], [250, 451])
        self.assertIn("HTTP 503", data[1][1])

    def test_an_incomplete_delivery_entry_defers(self):
        self.start(keys=[{"url": self.receiver.url(), "user": "u"}])
        _, data = self.client().transaction("s@example.net", ["a@x.example"], MESSAGE)
        self.assertEqual(data[0][0], 451)
        self.assertTrue(data[0][1].startswith("4.3.5 "), data[0])


class ConcurrencyTest(LmtpCase):
    receiver_env = {"PHP_CLI_SERVER_WORKERS": "8"}

    def test_sessions_at_once_post_each_message_once_to_each_entry(self):
        # Eight sessions walk the same configuration's entries at once.
        self.start(keys=[self.entry("e=1"), self.entry("e=2"), self.entry("e=3")],
                   lmtp_sessions=8)
        failures = []

        def client(n):
            try:
                c = Client(self.address)
                c.command("LHLO x.example")
                for i in range(25):
                    body = MESSAGE.replace(b"lmtp-1@", b"m%d-%d@" % (n, i))
                    _, data = c.transaction("s@x.example", ["a@x.example"], body, lhlo=False)
                    if data[0][0] != 250:
                        failures.append(data[0])
                c.close()
            except Exception as e:  # noqa: BLE001  (reported below)
                failures.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        posts = self.receiver.posts()
        seen = collections.Counter()
        for post in posts:
            seen[re.search(rb"m\d+-\d+@example\.org", post.xml).group(0)] += 1
        self.assertEqual(len(posts), 8 * 25 * 3)
        self.assertEqual(len(seen), 8 * 25)
        self.assertEqual(set(seen.values()), {3})


class ProtocolTest(LmtpCase):

    def test_commands_in_the_wrong_order_and_bad_ones(self):
        self.start()
        c = self.client()
        self.assertEqual(c.greeting[0], 220)
        cases = [
            ("MAIL FROM:<a@x.example>", 503, "5.5.1"),  # before LHLO
            ("HELO x.example", 500, "5.5.1"),
            ("EHLO x.example", 500, "5.5.1"),
            ("LHLO x.example", 250, "SIZE 104857600"),
            ("RCPT TO:<a@x.example>", 503, "5.5.1"),
            ("DATA", 503, "5.5.1"),
            ("MAIL FROM:<a@x.example> SIZE=104857601", 552, "5.3.4"),
            ("MAIL FROM:<a@x.example> SMTPUTF8", 555, "5.5.4"),
            ("MAIL FROM: <a@x.example>", 501, "5.1.7"),
            ("MAIL FROM:<> BODY=8BITMIME SIZE=10", 250, "2.1.0"),
            ("MAIL FROM:<a@x.example>", 503, "5.5.1"),  # nested
            ("RCPT TO:<a b@x.example>", 501, "5.1.3"),
            ("RCPT TO:<a@x.example> NOTIFY=NEVER", 555, "5.5.4"),
            ("DATA", 503, "5.5.1"),  # no recipient yet
            ("VRFY a", 252, "2.5.0"),
            ("NOOP", 250, "2.0.0"),
            ("RSET", 250, "2.0.0"),
            ("RCPT TO:<a@x.example>", 503, "5.5.1"),  # RSET ended the transaction
            ("QUIT", 221, "2.0.0"),
        ]
        for line, code, text in cases:
            with self.subTest(line):
                got_code, got_text = c.command(line)
                self.assertEqual(got_code, code, got_text)
                self.assertIn(text, got_text)
        self.assertEqual(self.receiver.posts(), [])

    def test_a_pipelined_group_is_answered_whole(self):
        self.start()
        c = self.client()
        c.command("LHLO x.example")
        c.send(b"MAIL FROM:<s@x.example>\r\nRCPT TO:<a@x.example>\r\nRCPT TO:<b@x.example>\r\n"
               b"DATA\r\n")
        self.assertEqual([c.reply()[0] for _ in range(4)], [250, 250, 250, 354])
        c.send(MESSAGE + b".\r\nRSET\r\nNOOP\r\n")
        self.assertEqual([c.reply()[0] for _ in range(4)], [250, 250, 250, 250])
        self.assertEqual(len(self.receiver.posts()), 2)

    def test_a_line_of_1_mb_is_refused_and_the_session_goes_on(self):
        self.start()
        c = self.client()
        c.send(b"NOOP " + b"x" * (1 << 20) + b"\r\n")
        self.assertEqual(c.reply(), (500, "5.5.2 Line too long"))
        rcpt, data = c.transaction("s@x.example", ["a@x.example"], MESSAGE)
        self.assertEqual(data[0][0], 250)

    def test_a_client_speaking_garbage_is_closed_after_ten_errors(self):
        self.start()
        c = self.client()
        c.send(b"".join(b"\x16\x03\x01garbage %d\r\n" % i for i in range(20)))
        codes = [c.reply()[0] for _ in range(11)]
        self.assertEqual(codes, [500] * 10 + [421])
        self.assertEqual(c.smtp.sock.recv(100), b"")  # closed
        self.assertIn("LMTP: ending a session after 10 commands it could not use",
                      [l.text for l in self.service.log()])

    def test_a_message_over_lmtp_max_size_gets_552_for_each_recipient(self):
        self.start(lmtp_max_size=1000)
        _, data = self.client().transaction("s@x.example", ["a@x.example", "b@x.example"],
                                            MESSAGE + b"x" * 2000 + b"\r\n")
        self.assertEqual([code for code, _ in data], [552, 552])
        self.assertEqual(os.listdir(self.spool), [])
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual([m.rsplit("; ", 1)[1] for m in self.marks()],
                         ["rcpt <a@x.example> 552", "rcpt <b@x.example> 552"])


class TimeTest(LmtpCase):

    def test_a_silent_client_and_a_data_that_never_ends_get_421(self):
        self.start(lmtp_timeout=1, lmtp_data_timeout=2)
        c = self.client()
        start = time.monotonic()
        self.assertEqual(c.reply()[0], 421)  # nothing sent at all
        self.assertLess(time.monotonic() - start, 5)
        c = self.client()
        c.command("LHLO x.example")
        c.command("MAIL FROM:<s@x.example>")
        c.command("RCPT TO:<a@x.example>")
        self.assertEqual(c.command("DATA")[0], 354)
        start = time.monotonic()
        # A line every half second: each read is in time, the whole is not.
        while not select.select([c.smtp.sock], [], [], 0.5)[0]:
            c.send(b"still coming\r\n")
            self.assertLess(time.monotonic() - start, 10)
        code, text = c.reply()
        self.assertEqual((code, text), (421, "4.4.2 Timeout waiting for data"))
        self.assertLess(time.monotonic() - start, 6)
        self.assertEqual(os.listdir(self.spool), [])
        self.assertEqual(self.receiver.posts(), [])


class SignalTest(LmtpCase):

    def test_sighup_rereads_and_sigterm_ends_after_the_transaction(self):
        config_path = self.path("config.xml")
        self.start(lmtp_recipients="a@x.example")
        c = self.client()
        self.assertEqual(c.command("LHLO x.example")[0], 250)
        # A new reading takes b@ as well; the session opened before ends at
        # its next command (421), a new one gets the new setting.
        with open(config_path, encoding="utf-8") as f:
            text = f.read()
        with open(config_path, "w", encoding="utf-8") as f:
            f.write(text.replace('value="a@x.example"', 'value="a@x.example b@x.example"'))
        self.service.signal(signal.SIGHUP)
        self.assertEqual(c.command("NOOP")[0] in (250, 421), True)
        deadline = time.monotonic() + 10
        while not any("SIGHUP" in l.text for l in self.service.log()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        time.sleep(1.5)
        c2 = self.client()
        rcpt, data = c2.transaction("s@x.example", ["b@x.example"], MESSAGE)
        self.assertEqual(rcpt[0][0], 250)
        # SIGTERM during DATA: the message is finished and answered, the
        # session then ends with 421 unasked and the service with 0.
        c2.command("MAIL FROM:<s@x.example>")
        c2.command("RCPT TO:<a@x.example>")
        self.assertEqual(c2.command("DATA")[0], 354)
        c2.send(MESSAGE[:40])
        self.service.signal(signal.SIGTERM)
        time.sleep(0.5)
        c2.send(MESSAGE[40:] + b".\r\n")
        self.assertEqual(c2.reply()[0], 250)
        self.assertEqual(c2.reply(), (421, "4.3.2 Service shutting down"))
        self.assertEqual(self.service.wait(), 0)
        self.assertEqual(len(self.receiver.posts()), 2)
        self.assertFalse(os.path.exists(self.address))


class AddressTest(LmtpCase):

    def test_tcp_on_loopback_and_not_elsewhere_unless_allowed(self):
        port = free_port()
        self.start(address=f"127.0.0.1:{port}")
        _, data = self.client().transaction("s@x.example", ["a@x.example"], MESSAGE)
        self.assertEqual(data[0][0], 250)
        self.assertEqual(self.service.stop(), 0)
        for address in (f"0.0.0.0:{free_port()}", f"localhost:{free_port()}"):
            with self.subTest(address):
                self.start(address=address)
                self.assertEqual(self.service.wait(), 70)
                self.assertIn(f"LMTP: cannot listen on {address}",
                              [l.text for l in self.service.log() if l.level == "FATAL"])

    def test_the_socket_gets_its_mode(self):
        self.start(lmtp_mode="0600")
        self.assertEqual(os.stat(self.address).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
