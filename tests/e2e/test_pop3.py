"""POP3 mode against a real Dovecot on 127.0.0.1: what is collected, in which
order, what is deleted on the server, what stays in the temporary
directory, and what the log says (never the password)."""

import os
import re
import unittest

from torvane_e2e import (SYSTEM_LIBCURL, VERSION, private_mounts_available, texts,
                         tmpfs_wrapper)
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot, wait_for_log
from torvane_e2e.fake_pop3 import FakePop3
from torvane_e2e.receiver import ClosedPort

MAILBOX_PASSWORD = "pop-Vq93-secret-Lm2"
SUBJECT = re.compile(rb"<subject>\s*(.*?)\s*</subject>", re.S)


def message(token, body=b"line one\r\nline two\r\n"):
    return (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: " +
            token.encode() + b"\r\n\r\n" + body)


class Pop3Case(DeliveryCase):
    """A Dovecot with mailboxes alice and bob, and the receiver."""

    def setUp(self):
        super().setUp()
        self.dovecot = Dovecot({"alice": MAILBOX_PASSWORD,
                                "bob": MAILBOX_PASSWORD})
        self.addCleanup(self.dovecot.stop)

    def mailbox(self, user="alice", **overrides):
        entry = {"host": "127.0.0.1", "port": self.dovecot.port, "user": user,
                 "password": MAILBOX_PASSWORD}
        entry.update(overrides)
        return {k: v for k, v in entry.items() if v is not None}

    def collect(self, mailboxes, max_messages=None, keys=None, level="debug",
                extra_settings=None, **kwargs):
        settings = {"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10}
        settings.update(extra_settings or {})
        if max_messages is not None:
            settings["max_pop3_messages"] = max_messages
        config = self.write_config(global_settings=settings, pop3=mailboxes,
                                   keys=keys if keys is not None
                                   else [self.entry()])
        return self.run_torvane(config, level=level, **kwargs)

    def subjects_posted(self):
        """The tokens of the posted messages, in arrival order."""
        # Read from the subject element alone: a token such as "m1" can turn
        # up by chance in a random temporary name elsewhere in the document.
        found = []
        for post in self.receiver.posts():
            subject = SUBJECT.search(post.xml)
            token = subject.group(1).decode() if subject else None
            found.append(token if token in self.tokens else post.xml)
        return found

    def fill(self, user, tokens):
        known = getattr(self, "tokens", [])
        self.tokens = known + [t for t in tokens if t not in known]
        self.dovecot.add_messages(user, [message(t) for t in tokens])


class CollectionTest(Pop3Case):

    def test_limit_takes_the_first_messages_and_deletes_them(self):
        self.fill("alice", ["msg-one", "msg-two", "msg-three"])
        run = self.collect([self.mailbox()], max_messages=2)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.subjects_posted(), ["msg-one", "msg-two"])
        self.assertEqual(self.dovecot.messages("alice"), [message("msg-three")])
        self.assertEqual(self.stored_messages(), [])
        # One MARK line per message, its stored copy removed.
        marks = [t for t in texts(run.log, "MARK") if t.startswith("Message ")]
        self.assertEqual(len(marks), 2, run.log)
        for line in marks:
            # The mailbox it came from, after the size.
            self.assertRegex(line, r"^Message torvmail_\w{6}: - \d+ bytes from "
                             r"alice@127\.0\.0\.1; \S+ accepted \d+\.\d\d s; removed$")
        # Stored files forced to disk before any DELE is sent.
        self.assertInOrder(run.log, [
            ("MARK", "Parser is in POP3 mode."),
            ("DEBUG", "POP3: 2 stored emails synced to disk"),
            ("DEBUG", "cpop3_dele(): deleted message 1"),
            ("DEBUG", "cpop3_dele(): deleted message 2"),
            ("DEBUG", "cpop3_quit(): finished quitting")])

    def test_unlimited_and_zero(self):
        # (max_pop3_messages, want posted, want left on the server)
        cases = [(-1, ["m1", "m2", "m3"], []),
                 (0, [], ["m1", "m2", "m3"])]
        for limit, want_posted, want_left in cases:
            with self.subTest(limit=limit):
                self.reset_run()
                self.fill("alice", ["m1", "m2", "m3"])
                run = self.collect([self.mailbox()], max_messages=limit)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(self.subjects_posted(), want_posted)
                self.assertEqual(self.dovecot.messages("alice"),
                                 [message(t) for t in want_left])
                # Logged in and asked for the status even with limit 0.
                self.assertLogged(run.log, "DEBUG",
                                  "cpop3_stat(): 3 messages, "
                                  f"{3 * len(message('m1'))} bytes")
                if want_left:  # empty the mailbox for the next case
                    self.collect([self.mailbox()], max_messages=-1,
                                 log=self.path("drain.txt"))
                    self.assertEqual(self.dovecot.messages("alice"), [])

    def test_delete_false_without_uidl_posts_every_run(self):
        self.fill("alice", ["keep-1", "keep-2"])
        for _ in range(2):
            run = self.collect([self.mailbox(delete="false", uidl=0)])
            self.assertEqual(run.returncode, 0)
        self.assertEqual(self.subjects_posted(),
                         ["keep-1", "keep-2", "keep-1", "keep-2"])
        self.assertEqual(self.dovecot.messages("alice"),
                         [message("keep-1"), message("keep-2")])
        self.assertNotIn("cpop3_dele(): deleted message 1", texts(run.log))
        self.assertNotIn("POP3: 2 stored emails synced to disk",
                         texts(run.log))  # nothing to commit, nothing to sync

    def test_delete_values_other_than_false_delete(self):
        for value in ("FALSE", "no", ""):
            with self.subTest(delete=value):
                self.reset_run()
                self.fill("alice", ["del-1"])
                run = self.collect([self.mailbox(delete=value)])
                self.assertEqual(run.returncode, 0)
                self.assertEqual(self.subjects_posted(), ["del-1"])
                self.assertEqual(self.dovecot.messages("alice"), [])

    def test_entry_settings_reach_the_session(self):
        # (port value, want port line); no user, so nothing connects.
        cases = [("70000", "csocket_set_port(): port set to 4464"),
                 (None, "csocket_set_port(): port set to 110"),
                 ("2110", "csocket_set_port(): port set to 2110")]
        for port, want in cases:
            with self.subTest(port=port):
                self.reset_run()
                run = self.collect([self.mailbox(user=None, port=port)],
                                   level="debug")
                self.assertEqual(run.returncode, 0)
                self.assertLogged(run.log, "DEBUG", want)
                self.assertLogged(run.log, "DEBUG",
                                  "csocket_set_timeout(): timeout set to 10")
                self.assertLogged(run.log, "ERROR",
                                  "POP3: User or Password was NULL, skipping")

    def test_last_entry_is_polled_first(self):
        self.fill("alice", ["alice-1"])
        self.fill("bob", ["bob-1", "bob-2"])
        run = self.collect([self.mailbox("alice"), self.mailbox("bob")])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.subjects_posted(), ["bob-1", "bob-2", "alice-1"])
        self.assertEqual(self.dovecot.messages("alice"), [])
        self.assertEqual(self.dovecot.messages("bob"), [])

    def test_empty_mailboxes(self):
        run = self.collect([self.mailbox("alice"), self.mailbox("bob")])
        self.assertEqual(run.returncode, 0)
        self.assertInOrder(run.log, [
            ("MARK", f"Torvane v. {VERSION} Starting"),
            ("MARK", "Parser is in POP3 mode."),
            ("DEBUG", "cpop3_stat(): 0 messages, 0 bytes"),
            ("DEBUG", "cpop3_stat(): 0 messages, 0 bytes"),
            ("MARK", "Shutting Down")])
        self.assertTrue(any(t.startswith("cURL: version ")
                            for t in texts(run.log, "DEBUG")))
        self.assertEqual(self.receiver.posts(), [])


class FailureTest(Pop3Case):

    def test_wrong_password_sends_quit_and_the_run_goes_on(self):
        self.fill("alice", ["never"])
        self.fill("bob", ["bob-ok"])
        run = self.collect([self.mailbox("bob"),
                            self.mailbox("alice", password="wrong-pw")])
        # alice was not collected: said at ERROR with the server's reply, and
        # the status says so; bob was collected all the same.
        self.assertEqual(run.returncode, 70)
        self.assertLogged(run.log, "ERROR", "POP3: alice@127.0.0.1:%d: the login was "
                          "refused: the server said \"-ERR [AUTH] Authentication "
                          "failed.\"" % self.dovecot.port)
        self.assertNotIn("wrong-pw", "\n".join(texts(run.log)))
        self.assertInOrder(run.log, [
            ("DEBUG", "cpop3_user(): finished sending user"),
            ("DEBUG", "cpop3_pass(): finished sending password"),
            ("DEBUG", "cpop3_quit(): finished quitting")])
        pass_replies = [t for t in texts(run.log, "DEBUG")
                        if t.startswith("POP3:: -ERR")]
        self.assertEqual(len(pass_replies), 1, run.log)
        self.assertTrue(wait_for_log(self.dovecot, "auth failed"),
                        self.dovecot.log())
        self.assertEqual(self.dovecot.messages("alice"), [message("never")])
        self.assertEqual(self.subjects_posted(), ["bob-ok"])

    def test_entry_without_password_is_skipped_without_connecting(self):
        self.fill("alice", ["a-1"])
        run = self.collect([self.mailbox("alice"),
                            self.mailbox("bob", password=None)],
                           level="trace")
        self.assertEqual(run.returncode, 0)
        # bob (last) comes first: skipped before any connection attempt.
        self.assertInOrder(run.log, [
            ("ERROR", "POP3: User or Password was NULL, skipping"),
            ("TRACE", "cpop3_connect(): connecting")])
        self.assertEqual(texts(run.log).count("cpop3_connect(): connecting"),
                         1)
        self.assertEqual(self.subjects_posted(), ["a-1"])

    def test_receiver_down_keeps_the_stored_messages(self):
        self.fill("alice", ["down-1", "down-2"])
        closed = ClosedPort()
        self.addCleanup(closed.release)
        dead = {"url": f"http://127.0.0.1:{closed.port}/", "user": "u",
                "password": "p"}
        # tempfail is for pipe mode: these messages are off the server.
        run = self.collect([self.mailbox()], keys=[dead],
                           extra_settings={"tempfail": 1})
        self.assertEqual(run.returncode, 70)
        marks = [t for t in texts(run.log, "MARK") if t.startswith("Message ")]
        self.assertEqual(sorted(m.split()[1].rstrip(":") for m in marks),
                         self.stored_messages())
        for line in marks:
            self.assertRegex(line, r"; \S+ failed \(.+\) \d+\.\d\d s; kept$")
        # Deleted on the server once stored; the stored files are the copies.
        self.assertEqual(self.dovecot.messages("alice"), [])
        stored = self.stored_messages()
        self.assertEqual(len(stored), 2)
        contents = []
        for name in stored:
            with open(os.path.join(self.spool, name), "rb") as f:
                contents.append(f.read())
        contents.sort()
        self.assertEqual(contents, sorted([message("down-1"),
                                           message("down-2")]))

    def test_password_never_in_the_log_at_trace(self):
        self.fill("alice", ["traced"])
        run = self.collect([self.mailbox(), self.mailbox("bob", password="x")],
                           level="trace")
        self.assertEqual(run.returncode, 70)  # bob's login was refused
        self.assertIn("TRACE", {line.level for line in run.log})
        self.assertLogged(run.log, "TRACE", "cpop3_pass(): sending password")
        with open(self.log_path, "rb") as f:
            raw = f.read()
        self.assertNotIn(MAILBOX_PASSWORD.encode(), raw)
        self.assertNotIn(MAILBOX_PASSWORD, run.stderr)
        self.assertNotIn(MAILBOX_PASSWORD.encode(), run.stdout)

    @unittest.skipUnless(private_mounts_available(),
                         "needs root for a private tmpfs (unshare -m)")
    def test_full_temporary_directory_during_retr(self):
        big = message("too-big", b"".join(b"%05d" % i + b"x" * 70 + b"\r\n"
                                          for i in range(2000)))
        self.tokens = ["too-big"]
        self.dovecot.add_messages("alice", [big])
        listing = self.path("listing.txt")
        run = self.collect([self.mailbox()],
                           wrapper=tmpfs_wrapper(self.spool, "size=64k",
                                                 listing))
        # The message stays on the server, and the run says so.
        self.assertEqual(run.returncode, 70, run.stderr)
        self.assertLogged(run.log, "ERROR", "cpop3_retr(): could not store "
                          "the message No space left on device")
        self.assertNotIn("cpop3_dele(): deleted message 1", texts(run.log))
        with open(listing) as f:
            self.assertEqual([n for n in f.read().split()
                              if n.startswith(("torvmail_", "torvmime_"))], [])
        self.assertEqual(self.dovecot.messages("alice"), [big])
        self.assertEqual(self.receiver.posts(), [])


class ScriptedServerTest(Pop3Case):
    """Faults Dovecot will not produce, from a scripted peer."""

    def fake(self, script):
        peer = FakePop3(script)
        self.addCleanup(peer.stop)
        return peer

    def test_count_far_beyond_the_listing_ends_with_the_listing(self):
        peer = self.fake([
            ("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
            ("STAT", b"+OK 2147483647 1\r\n"),
            ("LIST", b"+OK\r\n1 40\r\n.\r\n"),
            ("UIDL", b"+OK\r\n1 only-one-id\r\n.\r\n"),
            ("RETR", b"+OK\r\n" + message("only-one") + b".\r\n"),
            ("DELE", b"+OK\r\n"), ("QUIT", b"+OK\r\n")])
        self.tokens = ["only-one"]
        run = self.collect([self.mailbox(port=peer.port)], max_messages=-1)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.subjects_posted(), ["only-one"])
        self.assertEqual(peer.commands(), [
            "USER alice", f"PASS {MAILBOX_PASSWORD}", "STAT", "LIST", "UIDL",
            "RETR 1", "DELE 1", "QUIT"])
        # The loop goes by the listing, not by the count: no RETR is tried
        # past its end.
        self.assertNotIn("cpop3_retr(): there was not a message number to RETR",
                         texts(run.log))

    def test_server_stalling_mid_message(self):
        peer = self.fake([
            ("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
            ("STAT", b"+OK 2 80\r\n"),
            ("LIST", b"+OK\r\n1 40\r\n2 40\r\n.\r\n"),
            ("UIDL", b"-ERR not here\r\n"),
            ("RETR", b"+OK\r\nFrom: a@example.org\r\n")])
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 1},
            pop3=[self.mailbox(port=peer.port)], keys=[self.entry()])
        # Whatever came after the time-out could be the rest of message 1:
        # no RETR 2, no DELE, no QUIT may follow, and nothing is stored.
        run = self.run_torvane(config)
        self.assertEqual(run.returncode, 70)  # the session was lost
        self.assertLogged(run.log, "WARN", "csocket_read()::select timed out")
        self.assertEqual(peer.commands(), [
            "USER alice", f"PASS {MAILBOX_PASSWORD}", "STAT", "LIST", "UIDL",
            "RETR 1"])
        self.assertEqual(self.stored_messages(), [])
        self.assertEqual(self.receiver.posts(), [])


class ContentTest(Pop3Case):

    def test_dot_stuffed_lines_and_nul_bytes(self):
        body = (b".leading dot\r\n..two dots\r\n.\r\nnul\x00byte\r\n"
                b"last line\r\n")
        sent = message("content", body)
        self.tokens = ["content"]
        self.dovecot.add_messages("alice", [sent])
        # The receiver refuses, so the stored message stays to be looked at.
        run = self.collect([self.mailbox()], keys=[self.entry("reply=ERR")])
        self.assertEqual(run.returncode, 70)
        stored = self.stored_messages()
        self.assertEqual(len(stored), 1)
        with open(os.path.join(self.spool, stored[0]), "rb") as f:
            self.assertEqual(f.read(), sent.replace(b"\x00", b" "))


if __name__ == "__main__":
    unittest.main()
