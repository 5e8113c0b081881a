"""POP3 with PIPELINING (RFC 2449): RETRs asked ahead and DELEs sent in a row
to Dovecot, which announces it, with the messages posted while the next ones
are retrieved; against a scripted server, the replies of a pipelined session
are still read as strictly as one by one: a stray line, a reply that lies
about its message, a server that stops, each loses the session with nothing
deleted and nothing posted twice."""

import unittest

from torvane_e2e import texts
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.fake_pop3 import DROP, FakePop3
from test_pop3_trust import PASSWORD, TrustCase, listing, message

COUNT = 40  # more than one group of 16, so that the session pipelines


def capa(pipelining=True):
    return ("CAPA", b"+OK\r\nTOP\r\nUIDL\r\n" + (b"PIPELINING\r\n" if pipelining else b"") +
            b".\r\n")


def stuffed(token):
    """A message with lines that need dot-stuffing."""
    return message(token) + b".leading dot\r\n..two dots\r\n.\r\nafter a lone dot\r\n"


def on_the_wire(data):
    return b"".join(b"." + l if l.startswith(b".") else l
                    for l in data.splitlines(keepends=True))


class PipeliningCase(TrustCase):

    def assertBodiesWhole(self, count):
        """Every posted body ends in the stuffed lines as the message had
        them: the stuffing undone once, the lone dot not taken for the end."""
        tail = b".leading dot\r\n..two dots\r\n.\r\nafter a lone dot\r\n"
        bodies = [u.data for p in self.receiver.posts() for u in p.uploads
                  if u.data is not None and b"after a lone dot" in u.data]
        self.assertEqual(len(bodies), count)
        for body in bodies:
            self.assertTrue(body.endswith(tail), body[-80:])


class DovecotPipeliningTest(PipeliningCase):

    def setUp(self):
        super().setUp()
        self.dovecot = Dovecot({"alice": PASSWORD})
        self.addCleanup(self.dovecot.stop)

    def test_long_listing_is_pipelined_and_posted_as_it_comes(self):
        tokens = [f"pipe-{i}" for i in range(COUNT)]
        self.dovecot.add_messages("alice", [stuffed(t) for t in tokens])
        run = self.run_torvane(self.config({"port": self.dovecot.port}))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
        self.assertEqual(self.dovecot.messages("alice"), [])
        self.assertEqual(self.stored_files(), [])
        log = texts(run.log)
        self.assertIn("cpop3_capa(): pipelining", log)
        # Committed in groups, each synced before its deletions.
        self.assertIn("POP3: 16 stored emails synced to disk", log)
        self.assertIn("POP3: 24 stored emails synced to disk", log)
        self.assertEqual(sum(1 for t in log if t.startswith("cpop3_dele(): deleted message")),
                         COUNT)
        self.assertLess(log.index("POP3: 16 stored emails synced to disk"),
                        log.index("cpop3_dele(): deleted message 1"))
        self.assertBodiesWhole(len(tokens))
        self.assert_state_valid()

    def stored_files(self):
        return [n for n in self.stored_messages()]


class ScriptedPipeliningTest(PipeliningCase):

    TOKENS = [f"sp-{i}" for i in range(20)]

    def server(self, t=None):
        """Replies to RETR n, DELE and QUIT for the mailbox of TOKENS, in
        whatever order and number they come."""
        t = t or self.TOKENS

        def retr(line):
            n = int(line.split()[1])
            return b"+OK\r\n" + on_the_wire(stuffed(t[n - 1])) + b".\r\n"
        return {"RETR": retr, "DELE": b"+OK\r\n", "QUIT": b"+OK\r\n"}

    def peer(self, sessions):
        """One scripted session per run, on one port (the state file is the
        mailbox's: its name holds the port)."""
        peer = FakePop3(sessions=sessions, after=self.server())
        self.addCleanup(peer.stop)
        return peer

    def run_script(self, script):
        peer = self.peer([script])
        run = self.run_torvane(self.config({"port": peer.port}))
        peer.stop()
        return peer, run

    def test_replies_that_break_the_rules_lose_the_session(self):
        t = self.TOKENS
        retr = [("RETR", b"+OK\r\n" + on_the_wire(stuffed(x)) + b".\r\n") for x in t]
        cases = {
            # A second reply to the first RETR: the next message would begin
            # with a status line.
            "stray line": [("RETR", retr[0][1] + b"+OK\r\n")] + retr[1:],
            # The server stops in the middle of the pipelined replies.
            "dropped": retr[:5] + [("RETR", DROP)],
            # A reply that is neither +OK nor -ERR.
            "garbage": retr[:3] + [("RETR", b"hello\r\n")],
            # A reply that ends before its message does.
            "stalled": retr[:2] + [("RETR", b"+OK\r\nFrom: a@example.org\r\n")] + [
                ("RETR", None)],
        }
        for name, faulty in cases.items():
            with self.subTest(case=name):
                self.reset_run()
                peer = self.peer([listing(t) + [capa()] + faulty, listing(t) + [capa()]])
                config = self.config({"port": peer.port})
                run = self.run_torvane(config)
                self.assertEqual(run.returncode, 70, run.log)
                commands = peer.commands()
                self.assertNotIn("QUIT", commands)  # the server deletes nothing
                self.assertNotIn("DELE 1", commands)
                self.assertIn("RETR 2", commands)
                posted = self.posted(t)
                self.assertTrue(all(n <= 1 for n in posted.values()), posted)
                # The next run (a server in order) posts each message once.
                run = self.run_torvane(config, log=self.path("next.txt"))
                peer.stop()
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted(t), {x: 1 for x in t})
                self.assertEqual(self.stored_messages(), [])
                self.assert_state_valid()

    def test_pipelining_only_when_announced(self):
        t = self.TOKENS
        for announced in (True, False):
            with self.subTest(pipelining=announced):
                self.reset_run()
                peer, run = self.run_script(listing(t) + [capa(announced)])
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted(t), {x: 1 for x in t})
                log = texts(run.log)
                self.assertIn("cpop3_capa(): pipelining" if announced
                              else "cpop3_capa(): no pipelining", log)
                commands = peer.commands()
                self.assertEqual(commands.count("QUIT"), 1)
                self.assertEqual(sorted(c for c in commands if c.startswith("DELE")),
                                 sorted(f"DELE {i + 1}" for i in range(len(t))))
                self.assertBodiesWhole(len(t))

    def test_short_listing_asks_for_no_capabilities(self):
        t = self.TOKENS[:3]
        peer = FakePop3(listing(t), after=self.server(t))
        self.addCleanup(peer.stop)
        run = self.run_torvane(self.config({"port": peer.port}))
        peer.stop()
        self.assertEqual(run.returncode, 0, run.log)
        self.assertNotIn("CAPA", peer.commands())
        self.assertEqual(self.posted(t), {x: 1 for x in t})


if __name__ == "__main__":
    unittest.main()
