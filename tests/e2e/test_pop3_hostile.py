"""POP3 servers that break the protocol or try to hold the run, from a
scripted peer (a reply sent twice, a stray line, LIST lying about a size, a
RETR that never ends, a trickle, a million listed messages, a 10 KB unique
id), and mailboxes a real Dovecot will not let be collected (a wrong
password, a refused certificate, a closed port, a name that does not
resolve). Each case says what was posted (once, twice, never), what the
server deleted, and the run's status: a message is never lost (deleted on
the server and never posted), and a run that did not collect everything
never ends with a silent 0.

With TORVANE_HOSTILE_REPORT=FILE each scripted case appends what it saw to
FILE (one JSON object a line) before it is judged, so that the same cases
can be measured with another build (TORVANE_BIN); TORVANE_HOSTILE_DEADLINE
(seconds, default 300) is how long a run may take before it is killed."""

import json
import os
import signal
import subprocess
import time
import unittest

from torvane_e2e import BIN, SYSTEM_LIBCURL, read_log, texts
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.fake_pop3 import FakePop3
from torvane_e2e.receiver import ClosedPort
from torvane_e2e.tls import Tunnel, make_certificates

PASSWORD = "hostile-Tq81-secret-Zm4"
REPORT = os.environ.get("TORVANE_HOSTILE_REPORT")
DEADLINE = float(os.environ.get("TORVANE_HOSTILE_DEADLINE", "300"))


def message(token, body=b"body line\r\n"):
    return (b"From: a@example.org\r\nTo: b@example.org\r\nMessage-ID: <" +
            token.encode() + b"@test>\r\nSubject: " + token.encode() +
            b"\r\n\r\n" + body)


def retr(token, body=b"body line\r\n"):
    return b"+OK\r\n" + message(token, body) + b".\r\n"


# A body of 6 KB: a reply that spans several reads.
LONG_BODY = b"".join(b"body line %04d " % i + b"z" * 64 + b"\r\n" for i in range(75))


def head(tokens, sizes=None, ids=None):
    """USER, PASS, STAT, LIST and UIDL of a mailbox holding `tokens`."""
    sizes = sizes or [len(message(t)) for t in tokens]
    ids = ids or [b"uid-" + t.encode() for t in tokens]
    return [("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
            ("STAT", b"+OK %d %d\r\n" % (len(tokens), sum(sizes))),
            ("LIST", b"+OK\r\n" + b"".join(b"%d %d\r\n" % (i + 1, s)
                                          for i, s in enumerate(sizes)) + b".\r\n"),
            ("UIDL", b"+OK\r\n" + b"".join(b"%d %s\r\n" % (i + 1, u)
                                          for i, u in enumerate(ids)) + b".\r\n")]


# What the peer answers once its script is over: DELE and QUIT, however
# many DELEs a client sends (a build that fetched more deletes more).
AFTER = {"DELE": b"+OK\r\n", "QUIT": b"+OK\r\n"}



class Pacer:
    """A reply sent piece by piece: `pieces` (bytes, or a callable giving
    the i-th piece, None to end) with `pause` seconds between them; `sent`
    counts the pieces that left before the client went away."""

    def __init__(self, pieces, pause=0.0, limit=None):
        self.pieces, self.pause, self.limit = pieces, pause, limit
        self.sent = 0

    def __call__(self, conn):
        i = 0
        while self.limit is None or i < self.limit:
            piece = self.pieces(i) if callable(self.pieces) else (
                self.pieces[i] if i < len(self.pieces) else None)
            if piece is None:
                return
            conn.sendall(piece)
            self.sent += 1
            i += 1
            if self.pause:
                time.sleep(self.pause)


class Outcome:
    def __init__(self, status, seconds, posted, deleted, commands, log):
        self.status, self.seconds = status, seconds
        self.posted, self.deleted = posted, deleted
        self.commands, self.log = commands, log


class ScriptedHostileTest(DeliveryCase):
    """Faults only a scripted peer produces; one mailbox with UIDL."""

    def play(self, name, tokens, sessions, entry=None, tls=False, **settings):
        """Runs torvane once against a peer playing `sessions` (over POP3S
        through stunnel with `tls`); the Outcome."""
        peer = FakePop3(sessions=sessions, after=AFTER)
        self.addCleanup(peer.stop)
        global_settings = {"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 5,
                           "max_pop3_messages": -1}
        global_settings.update(settings)
        mailbox = {"host": "127.0.0.1", "port": peer.port, "user": "alice",
                   "password": PASSWORD}
        ssl = None
        if tls:
            pki = self.path("pki")
            certs = make_certificates(pki)
            tunnel = Tunnel(pki, certs, peer.port)
            self.addCleanup(tunnel.stop)
            mailbox.update(port=tunnel.port, tls="pop3s")
            ssl = {"cainfo": certs.ca}
        mailbox.update(entry or {})
        config = self.write_config(global_settings=global_settings, ssl=ssl,
                                   pop3=[mailbox], keys=[self.entry()])
        started = time.monotonic()
        run = subprocess.Popen([BIN, config, "debug", self.log_path],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=self.tmp)
        try:
            status = run.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()
            status = "killed after %d s" % DEADLINE
        seconds = time.monotonic() - started
        peer.stop()
        commands = peer.commands()
        # Deleted: the DELEs of a session its QUIT committed.
        deleted, pending = [], []
        for command in commands:
            if command.startswith("DELE "):
                pending.append(int(command.split()[1]))
            elif command == "QUIT":
                deleted += pending
                pending = []
            elif command.startswith("USER"):
                pending = []
        posted = {t: 0 for t in tokens}
        for post in self.receiver.posts():
            for t in tokens:
                if f"<{t}@test>".encode() in post.xml:
                    posted[t] += 1
        outcome = Outcome(status, seconds, posted, sorted(set(deleted)), commands,
                          read_log(self.log_path) if os.path.exists(self.log_path) else [])
        if REPORT:
            lost = [t for i, t in enumerate(tokens) if i + 1 in outcome.deleted and
                    posted[t] == 0]
            with open(REPORT, "a") as f:
                f.write(json.dumps({"case": name, "binary": BIN, "status": status,
                                    "seconds": round(seconds, 1), "posted": posted,
                                    "deleted": outcome.deleted, "lost": lost,
                                    "commands": commands[-8:]}) + "\n")
        return outcome

    def assertNothingLost(self, outcome, tokens):
        for number in outcome.deleted:
            self.assertGreaterEqual(outcome.posted[tokens[number - 1]], 1,
                                    f"message {number} deleted and never posted")

    def test_reply_sent_twice_or_a_stray_line(self):
        # The rest of a reply taken for the next would store message 1 twice
        # and confirm DELEs with message text: nothing more is sent instead.
        t = ["twice-1", "twice-2", "twice-3", "twice-4"]
        no_reply_due = "protocol error: the server sent a line when no reply was due"
        cases = [
            ("reply sent twice", retr(t[0], LONG_BODY) * 2, False, no_reply_due),
            ("stray line after a reply", retr(t[0], LONG_BODY) + b"+OK\r\n", False, no_reply_due),
            # Under TLS the stray bytes may wait inside the TLS library.
            ("reply sent twice, POP3S", retr(t[0], LONG_BODY) * 2, True, no_reply_due),
            # A stray line that comes after the next RETR went out passes for
            # its reply; the real reply then begins the "message".
            ("stray line before the next reply", None, False,
             "protocol error: message 2 begins with a status line"),
        ]
        sizes = [len(message(x, LONG_BODY)) for x in t]
        for name, reply, tls, reason in cases:
            with self.subTest(name):
                self.reset_run()
                for state in os.listdir(self.spool):
                    os.unlink(os.path.join(self.spool, state))
                replies = [retr(x, LONG_BODY) for x in t]
                if reply is None:
                    replies[1] = b"+OK\r\n" + replies[1]
                else:
                    replies[0] = reply
                script = head(t, sizes=sizes) + [("RETR", r) for r in replies]
                got = self.play(name, t, [script], tls=tls)
                self.assertEqual(got.status, 70, got.log)
                self.assertEqual(got.posted, {t[0]: 1, t[1]: 0, t[2]: 0, t[3]: 0})
                self.assertEqual(got.deleted, [])
                self.assertNotIn("QUIT", got.commands)
                self.assertLogged(got.log, "ERROR", "POP3: alice@127.0.0.1:%d: the session was "
                                  "lost: %s" % (self.port_of(got), reason))
                if tls:
                    self.assertTrue(any(line.startswith("csocket_tls_start(): TLS")
                                        for line in texts(got.log, "DEBUG")), got.log)
                # The session's status lines are logged, never message text.
                self.assertFalse(any("Subject: twice-" in line or "body line 00" in line
                                     for line in texts(got.log)), got.log)

    def port_of(self, outcome):
        for line in texts(outcome.log, "DEBUG"):
            if line.startswith("csocket_set_port(): port set to "):
                return int(line.rsplit(" ", 1)[1])
        return -1

    def test_list_understating_a_size(self):
        # LIST says 500 bytes; the message is 5 MB. Storing stops at
        # max_size: not posted, left on the server, the rest collected.
        t = ["big-1", "small-2"]
        line = b"x" * 78 + b"\r\n"
        big = Pacer(lambda i: (b"+OK\r\n" + message(t[0]) if i == 0 else
                               line * 1000 if i <= 64 else b".\r\n" if i == 65 else None))
        script = (head(t, sizes=[500, len(message(t[1]))]) +
                  [("RETR", big), ("RETR", retr(t[1]))])
        got = self.play("LIST lies about a size", t, [script],
                        entry={"max_size": 1000000})
        self.assertEqual(got.status, 0, got.log)
        self.assertEqual(got.posted, {t[0]: 0, t[1]: 1})
        self.assertEqual(got.deleted, [2])
        self.assertLogged(got.log, "WARN", "POP3: message 1 is larger than max_size 1000000 "
                          "(LIST said 500 bytes): left on the server")
        self.assertEqual(self.stored_messages(), [])

    def test_endless_retr_and_trickle_end_at_the_session_limit(self):
        line = b"y" * 78 + b"\r\n"
        cases = [
            # A RETR that never ends, sent as fast as the client reads it.
            ("endless RETR", lambda: Pacer(lambda i: b"+OK\r\n" if i == 0 else line * 200,
                                           pause=0.002)),
            # One line a second: no read ever waits pop3_timeout.
            ("trickle", lambda: Pacer(lambda i: b"+OK\r\n" if i == 0 else (
                line if i < 60 else b".\r\n" if i == 60 else None), pause=1.0)),
        ]
        t = ["held-1"]
        for name, make in cases:
            with self.subTest(name):
                self.reset_run()
                for state in os.listdir(self.spool):
                    os.unlink(os.path.join(self.spool, state))
                reply = make()
                script = head(t) + [("RETR", reply)]
                got = self.play(name, t, [script], entry={"session_timeout": 3},
                                pop3_timeout=2)
                self.assertEqual(got.status, 70, got.log)
                self.assertEqual(got.posted, {t[0]: 0})
                self.assertEqual(got.deleted, [])
                self.assertLogged(got.log, "ERROR", "POP3: alice@127.0.0.1:%d: the session was "
                                  "lost: the time limit of the session has passed"
                                  % self.port_of(got))
                if name == "trickle":  # cut off long before the server was done
                    self.assertLess(reply.sent, 30)
                self.assertEqual(self.stored_messages(), [])

    def test_overlong_unique_id_costs_only_its_message(self):
        t = ["id-1", "id-2", "id-3"]
        ids = [b"uid-1", b"k" * 10240, b"uid-3"]
        script = head(t, ids=ids) + [("RETR", retr(x)) for x in t]
        got = self.play("10 KB unique id", t, [script])
        self.assertEqual(got.status, 0, got.log)
        self.assertEqual(got.posted, {x: 1 for x in t})
        self.assertEqual(got.deleted, [1, 2, 3])
        self.assertLogged(got.log, "WARN", "cpop3_uidl(): message 2 has no usable unique id")

    def test_server_refusing_every_retr(self):
        # Each refusal keeps the message on the server and the status at 70;
        # the first ten are named, the rest in one line.
        t = ["refused-%02d" % i for i in range(1, 13)]
        script = head(t) + [("RETR", b"-ERR [SYS/TEMP] try later\r\n")] * 12 + [
            ("QUIT", b"+OK\r\n")]
        got = self.play("every RETR refused", t, [script])
        self.assertEqual(got.status, 70, got.log)
        self.assertEqual(got.posted, {x: 0 for x in t})
        self.assertEqual(got.deleted, [])
        port = self.port_of(got)
        errors = [line for line in texts(got.log, "ERROR")
                  if line.startswith("POP3: alice@127.0.0.1:%d: " % port)]
        self.assertEqual(errors, [
            "POP3: alice@127.0.0.1:%d: message %d was not retrieved: the server said "
            "\"-ERR [SYS/TEMP] try later\"" % (port, n) for n in range(1, 11)] + [
            "POP3: alice@127.0.0.1:%d: more messages were not retrieved (not named one by "
            "one): the server said \"-ERR [SYS/TEMP] try later\"" % port])

    def million(self):
        """A mailbox of 1,000,000 listed messages, of which two are fetched."""
        count = 1000000
        size = len(message("m-0000001"))

        def listing(line):
            def pieces(i):
                if i == 0:
                    return b"+OK\r\n"
                first = (i - 1) * 10000 + 1
                if first > count:
                    return b".\r\n" if first <= count + 10000 else None
                return b"".join(line(n) for n in range(first, first + 10000))
            return Pacer(pieces)

        tokens = ["m-0000001", "m-0000002"]
        script = [("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
                  ("STAT", b"+OK %d %d\r\n" % (count, count * size)),
                  ("LIST", listing(lambda n: b"%d %d\r\n" % (n, size))),
                  ("UIDL", listing(lambda n: b"%d uid-%07d\r\n" % (n, n)))]
        return tokens, script

    def test_a_million_listed_messages(self):
        tokens, script = self.million()
        script += [("RETR", retr(x)) for x in tokens]
        got = self.play("1,000,000 listed", tokens, [script], max_pop3_messages=2)
        self.assertEqual(got.status, 0, got.log)
        self.assertEqual(got.posted, {x: 1 for x in tokens})
        self.assertEqual(got.deleted, [1, 2])
        # No line of the listing reaches the log.
        self.assertFalse(any("uid-0000003" in line for line in texts(got.log)))

    def test_stop_signal_during_a_million_line_listing(self):
        tokens, script = self.million()
        peer = FakePop3(sessions=[script])
        self.addCleanup(peer.stop)
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 30},
            pop3=[{"host": "127.0.0.1", "port": peer.port, "user": "alice",
                   "password": PASSWORD}], keys=[self.entry()])
        run = subprocess.Popen([BIN, config, "debug", self.log_path],
                               stdin=subprocess.DEVNULL, cwd=self.tmp)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        deadline = time.monotonic() + 60
        while "UIDL" not in peer.commands() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(run.pid, signal.SIGTERM)
        self.assertEqual(run.wait(timeout=20), 70)
        peer.stop()
        self.assertEqual([c for c in peer.commands() if c.startswith(("RETR", "DELE", "QUIT"))],
                         [])
        log = texts(read_log(self.log_path))
        self.assertTrue(any(line.endswith("stopped by a signal") for line in log), log)
        self.assertEqual(self.receiver.posts(), [])


class UncollectedMailboxTest(DeliveryCase):
    """Mailboxes that cannot be collected, beside one that can: an ERROR
    line each, naming the mailbox and the reason, status 70, and the good
    mailbox still collected."""

    def test_each_failure_is_named_and_changes_the_status(self):
        pki = self.path("pki")
        certs = make_certificates(os.path.join(pki, "good"),
                                  names="DNS:localhost,IP:127.0.0.1")
        other = make_certificates(os.path.join(pki, "other"))
        dovecot = Dovecot({"alice": PASSWORD, "bob": PASSWORD}, certs=certs)
        self.addCleanup(dovecot.stop)
        dovecot.add_messages("bob", [message("bob-1")])
        dovecot.add_messages("alice", [message("alice-kept")])
        closed = ClosedPort()
        self.addCleanup(closed.release)
        good = {"host": "127.0.0.1", "port": dovecot.port, "user": "bob",
                "password": PASSWORD}
        wrong_password = dict(good, user="alice", password="not-the-password")
        refused_certificate = dict(good, user="alice", tls="pop3s",
                                   port=dovecot.pop3s_port)
        closed_port = dict(good, user="alice", port=closed.port)
        no_name = dict(good, user="alice", host="no-such-host.invalid")
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10},
            ssl={"cainfo": other.ca},
            pop3=[good, wrong_password, refused_certificate, closed_port, no_name],
            keys=[self.entry()])
        run = self.run_torvane(config)
        errors = [t for t in texts(run.log, "ERROR") if t.startswith("POP3: alice@")]
        if REPORT:
            with open(REPORT, "a") as f:
                f.write(json.dumps({"case": "four mailboxes not collected, one collected",
                                    "binary": BIN, "status": run.returncode,
                                    "mailbox errors": len(errors),
                                    "posted": len(self.receiver.posts())}) + "\n")
        self.assertEqual(run.returncode, 70, run.log)
        # The resolver's own words depend on the system's name service.
        self.assertTrue(errors[0].startswith(
            "POP3: alice@no-such-host.invalid:%d: could not connect: name look-up of "
            "no-such-host.invalid: " % dovecot.port), errors)
        self.assertEqual(errors[1:], [
            "POP3: alice@127.0.0.1:%d: could not connect: connect: Connection refused"
            % closed.port,
            "POP3: alice@127.0.0.1:%d: could not connect: TLS handshake failed: certificate "
            "verify failed: unable to get local issuer certificate" % dovecot.pop3s_port,
            "POP3: alice@127.0.0.1:%d: the login was refused: the server said \"-ERR [AUTH] "
            "Authentication failed.\"" % dovecot.port,
        ], run.log)
        self.assertNotIn("not-the-password", "\n".join(texts(run.log)))
        self.assertIn(b"<bob-1@test>", b"".join(p.xml for p in self.receiver.posts()))
        self.assertEqual(len(self.receiver.posts()), 1)
        self.assertEqual(dovecot.messages("bob"), [])
        self.assertEqual(dovecot.messages("alice"), [message("alice-kept")])


if __name__ == "__main__":
    unittest.main()
