"""POP3 runs that must end and must not lose or silently repeat mail: a QUIT
refused or lost, a server that keeps its messages after DELE (scripted
peer, faults Dovecot will not produce); kept copies offered again after a
back-off, delete "delivered", keep_days, a mailbox listed twice, left-over
empty copies and planted links (real Dovecot).

Every case prints one line "<case>: status N, posted {...}" so that runs
of other builds (TORVANE_BIN) can be compared."""

import os
import re
import time

from torvane_e2e import SYSTEM_LIBCURL, stored_files, texts
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.fake_pop3 import DROP, FakePop3
from torvane_e2e.receiver import ClosedPort
from test_pop3_trust import PASSWORD, TrustCase, deles, listing, message, retrs


class ScriptedEndingTest(TrustCase):

    TOKENS = ["end-1", "end-2", "end-3"]

    def report(self, case, run, counts):
        print(f"\n{case}: status {run.returncode}, posted {counts}")

    def test_quit_not_accepted(self):
        # RFC 1939 lets a server answer QUIT with -ERR when it could not
        # remove the deleted messages; a lost reply is as bad. Either way
        # the run says so and ends with 70; with UIDL the next run (the
        # server listing the same ids) posts nothing twice.
        t = self.TOKENS
        for with_ids in (True, False):
            for quit_reply in (b"-ERR some deleted messages not removed\r\n", DROP):
                name = "uidl" if with_ids else "no uidl"
                name += ", QUIT " + ("refused" if quit_reply is not DROP else "lost")
                with self.subTest(name):
                    self.reset_run()
                    first = (listing(t, with_ids) + retrs(t) + deles(3) +
                             [("QUIT", quit_reply)])
                    again = listing(t, with_ids) + deles(3) + [("QUIT", b"+OK\r\n")]
                    peer = FakePop3(sessions=[first, again])
                    self.addCleanup(peer.stop)
                    config = self.config({"port": peer.port})
                    run = self.run_torvane(config)
                    counts = self.posted(t)
                    self.report(name, run, counts)
                    self.assertEqual(run.returncode, 70, run.log)
                    self.assertEqual(counts, {x: 1 for x in t})
                    warned = [w for w in texts(run.log, "WARN") if w.startswith(
                        f"POP3: alice@127.0.0.1:{peer.port}: QUIT was not accepted or its "
                        "reply was lost (") and w.endswith(
                        "): the session counts as lost, and the server may deliver the "
                        "messages it was asked to delete again")]
                    self.assertEqual(len(warned), 1, texts(run.log, "WARN"))
                    if quit_reply is not DROP:
                        self.assertIn("some deleted messages not removed", warned[0])
                    if with_ids:
                        run2 = self.run_torvane(config, log=self.path("log2.txt"))
                        self.assertEqual(run2.returncode, 0, run2.log)
                        self.assertEqual(self.posted(t), {x: 1 for x in t})
                        self.assertEqual(peer.commands().count("RETR 1"), 1)
                    peer.stop()
                    self.assertEqual(stored_files(self.spool), [])

    def test_server_keeps_messages_after_dele(self):
        # Batches of 2 from a server that accepts every DELE and QUIT but
        # lists the same messages again: the second session sees that and
        # ends batching. Without the check the run went round for ever.
        t = ["keep-1", "keep-2", "keep-3", "keep-4"]
        for with_ids in (True, False):
            name = "keeps after DELE, " + ("uidl" if with_ids else "no uidl")
            with self.subTest(name):
                self.reset_run()
                first = listing(t, with_ids) + retrs(t[:2]) + deles(2) + [("QUIT", b"+OK\r\n")]
                again = listing(t, with_ids) + [("QUIT", b"+OK\r\n")]
                peer = FakePop3(sessions=[first, again, again])
                self.addCleanup(peer.stop)
                run = self.run_torvane(self.config({"port": peer.port}, pop3_batch=2))
                peer.stop()
                counts = self.posted(t)
                sessions = peer.commands().count("USER alice")
                self.report(name + f" ({sessions} sessions)", run, counts)
                self.assertEqual(run.returncode, 70, run.log)
                self.assertEqual(sessions, 2)
                self.assertEqual(counts, {"keep-1": 1, "keep-2": 1, "keep-3": 0, "keep-4": 0})
                who = f"alice@127.0.0.1:{peer.port}"
                self.assertLogged(
                    run.log, "WARN",
                    f"POP3: {who}: the server still lists messages the last session deleted: "
                    "no further session for this mailbox in this run" +
                    ("" if with_ids else "; without UIDL the next run fetches them again"))
                self.assertEqual(peer.commands()[-1], "QUIT")

    def test_refused_deletes_end_the_batches(self):
        # Every DELE refused: nothing is removed, so no new session starts
        # to fetch the same messages again, and the run ends with 70.
        t = ["refused-1", "refused-2", "refused-3"]
        first = (listing(t, with_ids=False) + retrs(t[:1]) +
                 [("DELE", b"-ERR no\r\n"), ("QUIT", b"+OK\r\n")])
        peer = FakePop3(sessions=[first] + [first] * 5)
        self.addCleanup(peer.stop)
        run = self.run_torvane(self.config({"port": peer.port}, pop3_batch=1))
        peer.stop()
        counts = self.posted(t)
        self.report("DELE refused, no uidl", run, counts)
        self.assertEqual(run.returncode, 70)
        self.assertEqual(peer.commands().count("USER alice"), 1)
        self.assertEqual(counts, {"refused-1": 1, "refused-2": 0, "refused-3": 0})
        self.assertLogged(run.log, "WARN", f"POP3: alice@127.0.0.1:{peer.port}: DELE of "
                          "message 1 was refused: "
                          "it stays on the server and the next run fetches it again")


class DovecotRecoveryTest(TrustCase):

    def setUp(self):
        super().setUp()
        self.dovecot = Dovecot({"alice": PASSWORD})
        self.addCleanup(self.dovecot.stop)
        self.down = ClosedPort()
        self.addCleanup(self.down.release)

    def configs(self, entry=None, **global_settings):
        """The same mailbox posting to a receiver that is down, and up."""
        entry = dict(entry or {}, port=self.dovecot.port)
        down = self.write_config(
            "down.xml",
            global_settings=dict({"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 5,
                                  "max_pop3_messages": -1}, **global_settings),
            pop3=[dict({"host": "127.0.0.1", "user": "alice", "password": PASSWORD},
                       **entry)],
            keys=[self.entry(url=f"http://127.0.0.1:{self.down.port}/")])
        return down, self.config(entry, **global_settings)

    def state_path(self):
        return os.path.join(self.spool, f"torvane-pop3-127.0.0.1-{self.dovecot.port}-alice.state")

    def state_lines(self):
        with open(self.state_path()) as f:
            return f.read().split("\n")[1:-1]

    def age_kept(self, seconds):
        """Moves the last try of every kept copy `seconds` into the past, as
        if that much time had gone by."""
        lines = []
        for line in self.state_lines():
            words = line.split()
            if words[1] == "kept" and len(words) == 5:
                words[4] = str(int(words[4]) - seconds)
            lines.append(" ".join(words))
        with open(self.state_path(), "w") as f:
            f.write("torvane-pop3-state 1\n" + "".join(l + "\n" for l in lines))

    def test_kept_mail_is_offered_again(self):
        # Receiver down during a run, then up: the kept copies are posted by
        # a later run exactly once, not before their back-off has passed;
        # with delete "delivered" the messages stay on the server until the
        # run after their delivery deletes them.
        tokens = ["again-1", "again-2"]
        for delete in ("delivered", "true"):
            with self.subTest(delete=delete):
                self.reset_run()
                self.dovecot.drain("alice")
                self.dovecot.add_messages("alice", [message(t) for t in tokens])
                down, up = self.configs({"delete": delete})
                run = self.run_torvane(down, log=self.path("log1.txt"))
                self.assertEqual(run.returncode, 70, run.log)
                self.assertEqual(len(stored_files(self.spool)), 2)
                on_server = 2 if delete == "delivered" else 0
                self.assertEqual(len(self.dovecot.messages("alice")), on_server)
                kept = [l for l in self.state_lines() if " kept " in l]
                self.assertEqual(len(kept), 2)
                for line in kept:
                    self.assertRegex(line, r"^\S+ kept torvmail_\S+ 1 \d+$")
                # Straight after: too early, nothing posted, nothing fetched.
                run = self.run_torvane(up, log=self.path("log2.txt"))
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted(tokens), {t: 0 for t in tokens})
                self.assertEqual(len(self.dovecot.messages("alice")), on_server)
                # Five minutes on: each posted once.
                self.age_kept(301)
                run = self.run_torvane(up, log=self.path("log3.txt"))
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
                self.assertEqual(stored_files(self.spool), [])
                self.assertEqual(len(self.dovecot.messages("alice")), on_server)
                run = self.run_torvane(up, log=self.path("log4.txt"))
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
                self.assertEqual(self.dovecot.messages("alice"), [])
                self.assert_state_valid()
                print(f"\nkept then offered again, delete {delete}: posted "
                      f"{self.posted(tokens)}")

    def test_back_off_grows(self):
        self.dovecot.add_messages("alice", [message("backoff")])
        down, _ = self.configs({"delete": "delivered"})
        waits = []
        for attempt in range(1, 10):
            run = self.run_torvane(down, log=self.path(f"log{attempt}.txt"))
            self.assertEqual(run.returncode, 70, run.log)
            [line] = [l for l in self.state_lines() if " kept " in l]
            self.assertEqual(int(line.split()[3]), attempt)
            # Just too early, then just late enough.
            wait = min(300 * 2 ** (attempt - 1), 6 * 3600)
            self.age_kept(wait - 5)
            run = self.run_torvane(down, log=self.path(f"early{attempt}.txt"))
            self.assertEqual(run.returncode, 0, run.log)
            self.assertEqual(int([l for l in self.state_lines() if " kept " in l][0].split()[3]),
                             attempt)
            self.age_kept(5)
            waits.append(wait)
        self.assertEqual(waits[-1], 6 * 3600)
        self.assertEqual(len(self.dovecot.messages("alice")), 1)

    def test_old_kept_copy_is_left_for_requeue(self):
        # Past keep_days: one WARN a run, not offered. Once it is gone (the
        # requeue delivered it, or a person removed it) its id counts as
        # delivered: with delete "delivered" the message is deleted on the
        # server, not fetched again.
        self.dovecot.add_messages("alice", [message("old-kept")])
        down, up = self.configs({"delete": "delivered"}, keep_days=2)
        self.assertEqual(self.run_torvane(down, log=self.path("log1.txt")).returncode, 70)
        [name] = stored_files(self.spool)
        path = os.path.join(self.spool, name)
        old = time.time() - 3 * 86400
        os.utime(path, (old, old))
        self.age_kept(86400)
        run = self.run_torvane(up, log=self.path("log2.txt"))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(texts(run.log, "WARN").count(
            f"POP3: alice@127.0.0.1:{self.dovecot.port}: {path} was kept for 2 days or more: "
            "no longer offered, left for torvane-requeue"), 1)
        self.assertEqual(self.posted(["old-kept"]), {"old-kept": 0})
        self.assertEqual(len(self.dovecot.messages("alice")), 1)
        os.unlink(path)
        run = self.run_torvane(up, log=self.path("log3.txt"))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertLogged(run.log, "WARN",
                          f"POP3: alice@127.0.0.1:{self.dovecot.port}: the kept copy {path} of "
                          f"{self.state_lines()[0].split()[0]} is gone (requeued or removed): "
                          "taken as delivered")
        run = self.run_torvane(up, log=self.path("log4.txt"))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted(["old-kept"]), {"old-kept": 0})
        self.assertEqual(self.dovecot.messages("alice"), [])

    def test_delete_delivered_needs_uidl(self):
        self.dovecot.add_messages("alice", [message("no-ids")])
        _, up = self.configs({"delete": "delivered", "uidl": 0})
        run = self.run_torvane(up)
        self.assertEqual(run.returncode, 70)
        self.assertLogged(run.log, "ERROR",
                          "POP3: alice@127.0.0.1: delete \"delivered\" needs the unique ids of "
                          "UIDL (pop3/uidl 1 and a server that answers it): the mailbox is "
                          "not collected")
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)

    def test_mailbox_listed_twice(self):
        # By name and by address: the same mailbox; the second entry is
        # refused at the start, the first polled, every message posted once.
        tokens = ["twice-a", "twice-b"]
        self.dovecot.add_messages("alice", [message(t) for t in tokens])
        entry = {"host": "127.0.0.1", "port": self.dovecot.port, "user": "alice",
                 "password": PASSWORD}
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 5},
            pop3=[entry, dict(entry, host="localhost")], keys=[self.entry()])
        run = self.run_torvane(config)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertLogged(run.log, "ERROR",
                          f"POP3: alice@localhost:{self.dovecot.port} is the mailbox of an "
                          f"earlier entry (alice@127.0.0.1:{self.dovecot.port}): skipping "
                          "this entry")
        self.assertEqual(self.posted(tokens), {t: 1 for t in tokens})
        self.assertEqual(texts(run.log).count("cpop3_connect(): connection was successful"), 1)

    def test_leftovers_swept_and_links_not_followed(self):
        self.dovecot.add_messages("alice", [message("sweep")])
        _, up = self.configs()
        old = time.time() - 3600
        def plant(name, age):
            path = os.path.join(self.spool, name)
            open(path, "w").close()
            if age:
                os.utime(path, (old, old))
            return path
        stale = plant("torvmail_stale1", True)
        beside = plant("torvmail_stale1.kept", True)  # a file beside a copy stays
        fresh = plant("torvmail_fresh1", False)
        named = plant("torvmail_named1", True)
        with open(self.state_path(), "w") as f:
            f.write("torvane-pop3-state 1\nuid-gone fetched torvmail_named1\n")
        # A link at the state's old temporary name, to a file elsewhere.
        target = self.path("target")
        with open(target, "w") as f:
            f.write("untouched\n")
        os.chmod(target, 0o644)
        link = self.state_path()[:-len(".state")] + ".state.new"
        os.symlink(target, link)
        run = self.run_torvane(up)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(beside))
        self.assertTrue(os.path.exists(fresh))
        self.assertLogged(run.log, "WARN",
                          "POP3: removed 1 empty stored copies that no state names")
        self.assertFalse(os.path.lexists(link))
        with open(target) as f:
            self.assertEqual(f.read(), "untouched\n")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)
        self.assertEqual(self.posted(["sweep"]), {"sweep": 1})
        # Named by the state: left to what the state says (a person's).
        self.assertTrue(os.path.exists(named))
        self.assertLogged(run.log, "WARN",
                          f"POP3: alice@127.0.0.1:{self.dovecot.port}: {named} was never "
                          "confirmed and the server no longer has uid-gone; it stays for a "
                          "person")

    def test_lock_link_not_followed(self):
        self.dovecot.add_messages("alice", [message("lock-link")])
        _, up = self.configs()
        dangling = self.path("made-by-the-lock")
        os.symlink(dangling, os.path.join(self.spool, "torvane.lock"))
        run = self.run_torvane(up)
        self.assertEqual(run.returncode, 70)
        self.assertFalse(os.path.lexists(dangling))
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
