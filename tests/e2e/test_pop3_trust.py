"""POP3 mode an administrator can leave running: every message posted once
although sessions are lost (a server dropping after a DELE, a kill -9 at any
moment), delete "false" with UIDL fetching each message once, batches, one
run at a time, max_size, and a full temporary directory."""

import fcntl
import os
import random
import re
import signal
import subprocess
import time
import unittest

from torvane_e2e import (BIN, SYSTEM_LIBCURL, private_mounts_available,
                         read_log, stored_files, texts, tmpfs_wrapper)
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot, wait_for_log
from torvane_e2e.fake_pop3 import DROP, FakePop3

PASSWORD = "trust-Hx52-secret-Qp8"


def message(token, size=0):
    body = b"line\r\n" + b"".join(b"%06d" % i + b"y" * 72 + b"\r\n"
                                  for i in range(size // 80))
    return (b"From: a@example.org\r\nTo: b@example.org\r\nMessage-ID: <" +
            token.encode() + b"@test>\r\nSubject: " + token.encode() +
            b"\r\n\r\n" + body)


class TrustCase(DeliveryCase):

    def config(self, entry, name="config.xml", **global_settings):
        settings = {"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 5,
                    "max_pop3_messages": -1}
        settings.update(global_settings)
        base = {"host": "127.0.0.1", "user": "alice", "password": PASSWORD}
        base.update(entry)
        return self.write_config(name, global_settings=settings, pop3=[base],
                                 keys=[self.entry()])

    def posted(self, tokens):
        """How often each token was posted."""
        counts = {t: 0 for t in tokens}
        for post in self.receiver.posts():
            for t in tokens:
                if f"<{t}@test>".encode() in post.xml:
                    counts[t] += 1
        return counts

    def state_files(self):
        return [n for n in os.listdir(self.spool) if n.endswith(".state")]

    def assert_state_valid(self):
        """Every state file parses: its header, then whole lines of
        <id> <status> [<file>]."""
        line = re.compile(r"^\S{1,70} (fetched \S+|stored \S+|delivered|kept \S+( \d+ \d+)?)$")
        for name in self.state_files():
            with open(os.path.join(self.spool, name)) as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[0], "torvane-pop3-state 1", name)
            self.assertEqual(lines[-1], "", name)
            for entry in lines[1:-1]:
                self.assertRegex(entry, line)
            self.assertEqual(os.stat(os.path.join(self.spool, name)).st_mode & 0o777,
                             0o600)


def listing(tokens, with_ids=True):
    """The scripted replies of USER to UIDL for a mailbox of `tokens`."""
    head = [("USER", b"+OK\r\n"), ("PASS", b"+OK\r\n"),
            ("STAT", b"+OK %d 400\r\n" % len(tokens)),
            ("LIST", b"+OK\r\n" + b"".join(b"%d 100\r\n" % (i + 1)
                                          for i in range(len(tokens))) + b".\r\n")]
    ids = (b"+OK\r\n" + b"".join(b"%d uid-%s\r\n" % (i + 1, t.encode())
                                 for i, t in enumerate(tokens)) + b".\r\n"
           if with_ids else b"-ERR no UIDL here\r\n")
    return head + [("UIDL", ids)]


def retrs(tokens):
    return [("RETR", b"+OK\r\n" + message(t) + b".\r\n") for t in tokens]


def deles(count, drop_at=None):
    """`count` DELE replies; the connection drops at the `drop_at`-th."""
    return [("DELE", DROP if i + 1 == drop_at else b"+OK\r\n")
            for i in range(count)]


class ScriptedDropTest(TrustCase):
    """A server that goes away right after the k-th DELE: RFC 1939 servers
    restore every message of a session that ends without QUIT."""

    TOKENS = ["drop-1", "drop-2", "drop-3", "drop-4"]

    def test_drop_after_the_kth_dele(self):
        for k in (1, 2, 4):
            with self.subTest(k=k):
                self.reset_run()
                for name in self.state_files():
                    os.unlink(os.path.join(self.spool, name))
                first = (listing(self.TOKENS) + retrs(self.TOKENS) +
                         deles(4, drop_at=k))
                # The next run: everything listed again, nothing fetched.
                second = (listing(self.TOKENS) + deles(4) +
                          [("QUIT", b"+OK\r\n")])
                peer = FakePop3(sessions=[first, second])
                self.addCleanup(peer.stop)
                config = self.config({"port": peer.port})
                run = self.run_torvane(config)
                self.assertEqual(run.returncode, 70, run.log)
                # One ERROR line for the lost session, with its reason.
                lost = [line for line in run.log if line.level == "ERROR" and line.text.startswith(
                    "POP3: alice@127.0.0.1:%d: the session was lost: " % peer.port)]
                self.assertEqual(len(lost), 1, run.log)
                self.assertNotIn("QUIT", peer.commands())
                run2 = self.run_torvane(config, log=self.path("log2.txt"))
                peer.stop()
                self.assertEqual(run2.returncode, 0, run2.log)
                self.assertEqual(self.posted(self.TOKENS), {t: 1 for t in self.TOKENS})
                self.assertEqual(peer.commands().count("RETR 1"), 1)
                self.assertEqual(peer.commands()[-5:],
                                 ["DELE 1", "DELE 2", "DELE 3", "DELE 4", "QUIT"])
                self.assertEqual(stored_files(self.spool), [])
                self.assert_state_valid()

    def test_stop_signal_mid_message(self):
        # SIGTERM while the server holds back the rest of a message: the run
        # ends at once instead of waiting out pop3_timeout, sends nothing
        # more, keeps no partial copy, and the next run fetches it whole.
        t = self.TOKENS[:2]
        stalled = listing(t) + retrs(t[:1]) + [
            ("RETR", b"+OK\r\nFrom: a@example.org\r\n")]
        stalled[-1] = ("RETR", None)
        # The first message was stored but not confirmed when the session
        # was lost: its copy is dropped and it is fetched again.
        again = (listing(t) + retrs(t) + deles(2) +
                 [("QUIT", b"+OK\r\n")])
        peer = FakePop3(sessions=[stalled, again])
        self.addCleanup(peer.stop)
        config = self.config({"port": peer.port}, pop3_timeout=60)
        run = subprocess.Popen([BIN, config, "debug", self.log_path],
                               stdin=subprocess.DEVNULL, cwd=self.tmp)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        deadline = time.monotonic() + 20
        while "RETR 2" not in peer.commands() and time.monotonic() < deadline:
            time.sleep(0.05)
        started = time.monotonic()
        os.kill(run.pid, signal.SIGTERM)
        self.assertEqual(run.wait(timeout=20), 70)
        self.assertLess(time.monotonic() - started, 10)
        log = texts(read_log(self.log_path))
        self.assertIn("csocket_read(): stopped by a signal", log)
        self.assertEqual(peer.commands()[-1], "RETR 2")  # no DELE, no QUIT
        run2 = self.run_torvane(config, log=self.path("log2.txt"))
        peer.stop()
        self.assertEqual(run2.returncode, 0, run2.log)
        self.assertEqual(self.posted(t), {t[0]: 1, t[1]: 1})
        self.assertEqual(stored_files(self.spool), [])
        self.assert_state_valid()

    def test_batches_bound_the_loss_without_uidl(self):
        # pop3_batch 2, no UIDL: the first batch is committed by its QUIT;
        # the second session drops at its first DELE, so its two messages
        # come again: at most a batch is posted twice.
        t = self.TOKENS
        first = (listing(t, with_ids=False) + retrs(t[:2]) +
                 deles(2) + [("QUIT", b"+OK\r\n")])
        second = (listing(t[2:], with_ids=False) + retrs(t[2:]) +
                  deles(2, drop_at=1))
        third = (listing(t[2:], with_ids=False) + retrs(t[2:]) +
                 deles(2) + [("QUIT", b"+OK\r\n")])
        peer = FakePop3(sessions=[first, second, third])
        self.addCleanup(peer.stop)
        config = self.config({"port": peer.port}, pop3_batch=2)
        run = self.run_torvane(config)
        self.assertEqual(run.returncode, 70)
        self.assertEqual(texts(run.log, "WARN").count(
            f"POP3: alice@127.0.0.1:{peer.port} does not answer UIDL: every listed "
            "message is fetched, as without a state"), 2)
        run2 = self.run_torvane(config, log=self.path("log2.txt"))
        peer.stop()
        self.assertEqual(run2.returncode, 0)
        self.assertEqual(self.posted(t), {t[0]: 1, t[1]: 1, t[2]: 2, t[3]: 2})


class DovecotTrustTest(TrustCase):

    def setUp(self):
        super().setUp()
        self.dovecot = Dovecot({"alice": PASSWORD})
        self.addCleanup(self.dovecot.stop)

    def test_keep_on_server_and_fetch_each_once(self):
        self.dovecot.add_messages("alice", [message("keep-a"), message("keep-b")])
        config = self.config({"port": self.dovecot.port, "delete": "false"})
        for i in range(3):
            if i == 2:  # a new message arrives between the runs
                self.dovecot.add_messages("alice", [message("keep-c")])
            run = self.run_torvane(config, log=self.path(f"log{i}.txt"))
            self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted(["keep-a", "keep-b", "keep-c"]),
                         {"keep-a": 1, "keep-b": 1, "keep-c": 1})
        self.assertEqual(len(self.dovecot.messages("alice")), 3)
        self.assertEqual(stored_files(self.spool), [])
        self.assert_state_valid()

    def test_batches_commit_in_steps(self):
        tokens = [f"batch-{i}" for i in range(5)]
        self.dovecot.add_messages("alice", [message(t) for t in tokens])
        run = self.run_torvane(self.config({"port": self.dovecot.port}, pop3_batch=2))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
        self.assertEqual(self.dovecot.messages("alice"), [])
        self.assertEqual(texts(run.log).count("cpop3_quit(): finished quitting"), 3)
        self.assertLogged(run.log, "DEBUG",
                          "XML: setting the pop3 batch to 2 messages per session (0: no limit)")

    def test_max_size_leaves_the_large_message(self):
        small, large = message("size-small"), message("size-large", 20000)
        self.dovecot.add_messages("alice", [small, large, message("size-small2")])
        config = self.config({"port": self.dovecot.port, "max_size": 10000})
        run = self.run_torvane(config)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted(["size-small", "size-large", "size-small2"]),
                         {"size-small": 1, "size-large": 0, "size-small2": 1})
        self.assertEqual(self.dovecot.messages("alice"), [large])
        self.assertLogged(run.log, "WARN", f"POP3: message 2 is {len(large)} bytes, larger "
                          "than max_size 10000: left on the server")
        self.assertNotIn("RETR 2", self.dovecot.log())

    def test_two_runs_at_once(self):
        tokens = [f"twice-{i}" for i in range(3)]
        self.dovecot.add_messages("alice", [message(t) for t in tokens])
        # A slow receiver keeps the first run busy long after the second
        # has started.
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 5},
            pop3=[{"host": "127.0.0.1", "port": self.dovecot.port, "user": "alice",
                   "password": PASSWORD}],
            keys=[self.entry("delay_ms=400")])
        runs = [subprocess.Popen([BIN, config, "debug", self.path(f"log{i}.txt")],
                                 stdin=subprocess.DEVNULL, cwd=self.tmp)
                for i in range(2)]
        codes = [p.wait(timeout=60) for p in runs]
        self.assertEqual(codes, [0, 0])
        locked_out = [i for i in range(2)
                      if "another collection run holds the lock" in
                      texts(read_log(self.path(f"log{i}.txt")), "WARN")]
        self.assertEqual(len(locked_out), 1)
        self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
        self.assertEqual(self.dovecot.messages("alice"), [])

    def test_lock_held_elsewhere(self):
        self.dovecot.add_messages("alice", [message("locked")])
        with open(os.path.join(self.spool, "torvane.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            run = self.run_torvane(self.config({"port": self.dovecot.port}))
        self.assertEqual(run.returncode, 0)
        self.assertLogged(run.log, "WARN", "another collection run holds the lock")
        self.assertNotIn("cpop3_connect(): connection was successful", texts(run.log))
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)

    def test_damaged_state_skips_the_mailbox(self):
        # A state not read whole is not trusted: the mailbox is skipped, not
        # fetched (and posted) again, and the file stays as it was.
        self.dovecot.add_messages("alice", [message("damaged")])
        config = self.config({"port": self.dovecot.port})
        name = f"torvane-pop3-127.0.0.1-{self.dovecot.port}-alice.state"
        path = os.path.join(self.spool, name)
        cases = [("torvane-pop3-state 1\nnot a record\n", "is damaged at line 2"),
                 ("", "is not whole (empty)"),
                 ("torvane-pop3-st", "is not whole (header cut short)")]
        for content, why in cases:
            with self.subTest(why=why):
                self.reset_run()
                with open(path, "w") as f:
                    f.write(content)
                run = self.run_torvane(config)
                self.assertEqual(run.returncode, 70)
                self.assertLogged(run.log, "ERROR", f"POP3: state file {path} {why}; it "
                                  "stays for inspection")
                self.assertLogged(run.log, "ERROR", "POP3: alice@127.0.0.1: no usable state "
                                  "file, skipping the mailbox")
                self.assertNotIn("cpop3_connect(): connection was successful", texts(run.log))
                self.assertEqual(len(self.dovecot.messages("alice")), 1)
                self.assertEqual(self.receiver.posts(), [])
                with open(path) as f:
                    self.assertEqual(f.read(), content)

    @unittest.skipUnless(private_mounts_available(),
                         "needs root for a private tmpfs (unshare -m)")
    def test_full_temporary_directory(self):
        # The first message fits, the second does not: status 70, the first
        # is stored, posted and deleted, the second stays on the server.
        small, big = message("full-small"), message("full-big", 120000)
        self.dovecot.add_messages("alice", [small, big])
        listing = self.path("listing.txt")
        run = self.run_torvane(self.config({"port": self.dovecot.port}),
                               wrapper=tmpfs_wrapper(self.spool, "size=64k", listing))
        self.assertEqual(run.returncode, 70, run.log)
        self.assertEqual(self.posted(["full-small", "full-big"]),
                         {"full-small": 1, "full-big": 0})
        self.assertEqual(self.dovecot.messages("alice"), [big])
        with open(listing) as f:
            self.assertEqual([n for n in f.read().split() if n.startswith("torvm")], [])


class KillTrialsTest(TrustCase):
    """kill -9 at random moments of a run against Dovecot, then a run to its
    end: every message posted once, nothing left in the spool, the state
    valid. A message accepted by the receiver just before the kill, before
    the state recorded it, is posted twice: counted apart.
    TORVANE_KILL_TRIALS and TORVANE_KILL_SEED change the number of trials
    and the moments."""

    TRIALS = int(os.environ.get("TORVANE_KILL_TRIALS", "30"))
    MESSAGES = 4

    def recorded_files(self):
        """The stored files the state files name (the last word of
        their lines)."""
        names = set()
        for state in self.state_files():
            with open(os.path.join(self.spool, state)) as f:
                names.update(l.split()[-1] for l in f.read().split("\n")[1:] if l.strip())
        return names

    def history(self, trial, name):
        """What the logs of this trial (their warnings and errors) and the
        state say about a stored file: shown when it is left behind."""
        lines = []
        for log in (f"kill{trial}.txt", f"after{trial}.txt"):
            if os.path.exists(self.path(log)):
                with open(self.path(log), errors="replace") as f:
                    lines += [f"{log}: {l.rstrip()}" for l in f
                              if name in l or " ERROR " in l or " FATAL " in l or " WARN " in l]
        for state in self.state_files():
            with open(os.path.join(self.spool, state)) as f:
                lines += [f"{state}: {l.rstrip()}" for l in f if name in l]
        return lines

    def test_kill_at_random_moments(self):
        dovecot = Dovecot({"alice": PASSWORD})
        self.addCleanup(dovecot.stop)
        rng = random.Random(int(os.environ.get("TORVANE_KILL_SEED", "1009")))
        config = self.config({"port": dovecot.port})
        totals = {"once": 0, "twice": 0, "lost": 0, "more": 0}
        # A kill in the few microseconds between making a stored file and
        # recording it leaves that file, empty and named nowhere: counted
        # apart. An empty file the state named at the kill was the next
        # run's to remove, so it counts as left over.
        leftovers, empty = [], []
        for trial in range(self.TRIALS):
            tokens = [f"kill{trial}-{i}" for i in range(self.MESSAGES)]
            dovecot.add_messages("alice", [message(t) for t in tokens])
            victim = subprocess.Popen([BIN, config, "debug", self.path(f"kill{trial}.txt")],
                                      stdin=subprocess.DEVNULL, cwd=self.tmp)
            time.sleep(rng.uniform(0.0, 0.25))
            os.kill(victim.pid, signal.SIGKILL)
            victim.wait()
            recorded = self.recorded_files()
            run = self.run_torvane(config, log=self.path(f"after{trial}.txt"))
            self.assertEqual(run.returncode, 0, run.log)
            for count in self.posted(tokens).values():
                key = {0: "lost", 1: "once", 2: "twice"}.get(count, "more")
                totals[key] += 1
            for name in stored_files(self.spool):
                path = os.path.join(self.spool, name)
                if os.path.getsize(path) == 0 and name not in recorded:
                    empty.append((trial, name))
                else:
                    leftovers.append((trial, name, self.history(trial, name)))
                os.unlink(path)  # counted once
            self.assertEqual(dovecot.messages("alice"), [], f"trial {trial}")
            self.assert_state_valid()
        print(f"\nkill -9 trials: {self.TRIALS} x {self.MESSAGES} messages: "
              f"posted once {totals['once']}, twice {totals['twice']}, "
              f"lost {totals['lost']}, more {totals['more']}; "
              f"files left in the spool {len(leftovers)}, empty files left {len(empty)}")
        self.assertEqual(totals["lost"], 0)
        self.assertEqual(totals["more"], 0)
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
