"""torvane-requeue against real runs: only copies with a kept record (or,
for copies of older versions, a kept MARK line in a log given with -l) are
posted, each in requeue's own process; a copy is removed only when that
post delivered it, and everything else is left exactly as it was.

The trials (concurrent pipe runs sharing the log; signals at random
moments) print how many messages were posted once, twice, or lost
(TORVANE_REQUEUE_TRIALS, default 4; TORVANE_REQUEUE_SEED).
"""

import gzip
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from torvane_e2e import (BIN, BUILD, SYSTEM_LIBCURL, TorvaneCase,
                         private_mounts_available, read_log, stored_files,
                         write_config)
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.receiver import Receiver

REQUEUE = os.path.join(BUILD, "torvane-requeue")
TRIALS = int(os.environ.get("TORVANE_REQUEUE_TRIALS", "4"))


def message(subject, size=0):
    padding = ("x" * 70 + "\n") * (size // 71)
    return (f"From: a@example.org\nSubject: {subject}\n\nbody of {subject}\n"
            f"{padding}").encode()


def subject_of(post):
    """The Subject of a post, from the posted document."""
    match = re.search(r"<subject>\s*(?:<!\[CDATA\[)?\s*(.*?)\s*(?:\]\]>)?\s*</subject>",
                      post.xml.decode("utf-8", "replace"), re.S)
    return match.group(1) if match else None


def snapshot(directory):
    """{name: (kind, content digest or link target)} of a directory (the
    lock file, made by the first run that takes it, left out)."""
    result = {}
    for name in os.listdir(directory):
        if name == "torvane.lock":
            continue
        path = os.path.join(directory, name)
        if os.path.islink(path):
            result[name] = ("link", os.readlink(path))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                result[name] = ("file", hashlib.sha256(f.read()).hexdigest())
        else:
            result[name] = ("other", None)
    return result


class RequeueCase(TorvaneCase):

    def setUp(self):
        super().setUp()
        if not os.access(REQUEUE, os.X_OK):
            self.skipTest(f"torvane-requeue not built: {REQUEUE}")
        # Two parser scripts: one accepts, the other refuses every post, so
        # what the accepting one got is what was delivered.
        self.receiver = Receiver(self.path("received"))
        self.addCleanup(self.receiver.stop)
        self.refuser = Receiver(self.path("refused"))
        self.addCleanup(self.refuser.stop)
        self.refusing = self.config("refusing.xml", "reply=NO", self.refuser)
        self.accepting = self.config("accepting.xml")

    def config(self, name, query="", receiver=None, **extra):
        settings = {"libcurl": SYSTEM_LIBCURL, "envelope": 1}
        url = (receiver or self.receiver).url(query)
        return write_config(
            self.path(name), tmp_dir=self.spool + "/", global_settings=settings,
            keys=[{"url": url, "user": USER, "password": PASSWORD}], **extra)

    def pipe(self, config, data, env=None):
        completed = subprocess.run(
            [BIN, config, "warn", self.log_path], input=data, cwd=self.tmp,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
            timeout=120, check=False)
        return completed.returncode

    def keep(self, *subjects, env=None):
        """Pipes each message to a refusing parser: its copy is kept. Returns
        the names of the kept copies, in order."""
        names = []
        for subject in subjects:
            before = set(stored_files(self.spool))
            self.assertEqual(self.pipe(self.refusing, message(subject), env), 70)
            (name,) = set(stored_files(self.spool)) - before
            self.assertTrue(os.path.isfile(self.record(name)), name)
            names.append(name)
        return names

    def record(self, name):
        return os.path.join(self.spool, "torvkept_" + name[len("torvmail_"):])

    def requeue(self, *args, config=None, timeout=120):
        completed = subprocess.run(
            [REQUEUE, *args, config or self.accepting, "warn", self.log_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp,
            timeout=timeout, check=False)
        return completed.returncode, completed.stdout.decode()

    def accepted_subjects(self, since=0):
        """Subjects of the posts the accepting parser script got."""
        return [subject_of(p) for p in self.receiver.posts()[since:]]


class RequeueTest(RequeueCase):

    def test_kept_copies_only_each_posted_once(self):
        env = dict(os.environ, SENDER="", RECIPIENT="rcpt@example.org")
        kept = self.keep("kept one", env=env) + self.keep("kept two")
        # A copy whose run was killed during intake has no record.
        partial = os.path.join(self.spool, "torvmail_Part01")
        with open(partial, "wb") as f:
            f.write(message("partial"))
        # A delivered message's copy put back (say, from a backup): its
        # MARK line says exit 0 and it has no record.
        before = set(stored_files(self.spool))
        self.assertEqual(self.pipe(self.accepting, message("delivered")), 0)
        self.assertEqual(set(stored_files(self.spool)), before)
        posts = len(self.receiver.posts())

        status, listing = self.requeue("-n")
        self.assertEqual(status, 1, listing)
        lines = sorted(listing.splitlines())
        self.assertEqual(len(lines), 3, listing)
        self.assertTrue(lines[0].startswith(
            "incomplete: torvmail_Part01 (no kept record"), lines)
        for line, name in zip(lines[1:], sorted(kept)):
            self.assertRegex(line, rf"^kept:\s+{name} \(would be re-imported: "
                             r"pipe, kept since .*, 1 attempts\)$")
        self.assertEqual(len(self.receiver.posts()), posts)

        status, listing = self.requeue()
        self.assertEqual(status, 1, listing)  # the partial copy needs a person
        for name in kept:
            self.assertIn(f"delivered:  {name} (removed)", listing)
        posted = self.receiver.posts()[posts:]
        self.assertEqual(sorted(subject_of(p) for p in posted),
                         ["kept one", "kept two"])
        # The envelope of the pipe run that kept it.
        first = next(p for p in posted if subject_of(p) == "kept one")
        self.assertEqual(first.extras["envelope_from"], "")
        self.assertEqual(first.extras["envelope_to"], "rcpt@example.org")
        second = next(p for p in posted if subject_of(p) == "kept two")
        self.assertIsNone(second.extras["envelope_from"])
        self.assertEqual(sorted(os.listdir(self.spool)),
                         ["torvane-kept-since", "torvane.lock", "torvmail_Part01"])
        marks = [l.text for l in read_log(self.log_path) if l.level == "MARK"
                 and l.text.startswith("Message ") and l.text.endswith("removed")]
        self.assertEqual(sorted(m.split()[1].rstrip(":") for m in marks), sorted(kept))

        # Nothing kept is left: a second pass posts nothing.
        status, listing = self.requeue()
        self.assertEqual(len(self.receiver.posts()), posts + 2)
        self.assertNotIn("delivered:", listing)

        # As another user than the directory's owner it would make copies
        # the torvane user cannot read: it refuses (a listing is fine).
        os.chown(self.spool, 65534, 65534)
        self.assertEqual(self.requeue()[0], 64)
        self.assertEqual(self.requeue("-n")[0], 1)

    def test_failed_again_stays_with_one_attempt_more(self):
        (name,) = self.keep("still refused")
        with open(os.path.join(self.spool, name), "rb") as f:
            content = f.read()
        status, listing = self.requeue(config=self.refusing)
        self.assertEqual(status, 1, listing)
        self.assertIn(f"failed:     {name} (not delivered; left in place)", listing)
        with open(os.path.join(self.spool, name), "rb") as f:
            self.assertEqual(f.read(), content)
        with open(self.record(name), encoding="utf-8") as f:
            self.assertIn("attempts 2\n", f.read())
        self.assertEqual(stored_files(self.spool), [name])  # its private copy is gone

    def test_links_fifos_and_strange_names_are_left_alone(self):
        (kept,) = self.keep("kept")
        with open(self.record(kept), "rb") as f:
            record = f.read()

        def forge(name, make):
            make(os.path.join(self.spool, name))
            with open(self.record(name), "wb") as f:
                f.write(record)

        # A link to the configuration (with the parser password), a hard
        # link to it, a FIFO, and a real copy whose record is a link.
        forge("torvmail_EVIL02", lambda p: os.symlink(self.accepting, p))
        forge("torvmail_HARD01", lambda p: os.link(self.accepting, p))
        forge("torvmail_FIFO01", os.mkfifo)
        with open(os.path.join(self.spool, "torvmail_RLINK1"), "wb") as f:
            f.write(message("record is a link"))
        os.symlink(self.record(kept), self.record("torvmail_RLINK1"))
        # Names torvane never makes, with a space and a newline.
        for name in ("torvmail_a b", "torvmail_ab\ncd"):
            with open(os.path.join(self.spool, name), "wb") as f:
                f.write(message("odd name"))
        # The kept copy itself, hard-linked once more: its second name
        # could be any file's, so neither name is taken.
        os.link(os.path.join(self.spool, kept),
                os.path.join(self.spool, "torvmail_HARD02"))
        shutil.copy(self.record(kept), self.record("torvmail_HARD02"))
        before = snapshot(self.spool)
        posts = len(self.receiver.posts())

        status, listing = self.requeue()
        self.assertEqual(status, 1, listing)
        self.assertEqual(len(self.receiver.posts()), posts)
        self.assertEqual(snapshot(self.spool), before)
        for name, why in [("torvmail_EVIL02", "a symbolic link"),
                          ("torvmail_FIFO01", "not a plain file"),
                          ("torvmail_HARD01", "a file with more than one name"),
                          ("torvmail_HARD02", "a file with more than one name"),
                          (kept, "a file with more than one name"),
                          ("torvmail_RLINK1", "its kept record cannot be used")]:
            self.assertIn(f"refused:    {name} ({why}", listing)
        self.assertIn("unknown:    torvmail_a b (not a name torvane makes", listing)
        self.assertIn("unknown:    torvmail_ab\\x0Acd (not a name", listing)

    def test_compressed_rotated_logs_for_copies_without_a_record(self):
        # Copies kept by an older version: a kept MARK line and no record.
        old = self.keep("rotated and compressed", "rotated plain")
        for name in old:
            os.unlink(self.record(name))
        os.rename(self.log_path, self.path("log.txt.1"))
        # The same name used again after its MARK line: a copy newer than
        # the line is not the one the line speaks of.
        (reused,) = self.keep("reused name")
        os.unlink(self.record(reused))
        with open(self.log_path, "rb") as f:
            lines = f.read()
        with open(self.path("log.txt.2"), "wb") as f:
            f.write(lines)
        later = time.time() + 5
        os.utime(os.path.join(self.spool, reused), (later, later))
        with open(self.path("log.txt.1"), "rb") as f:
            plain = f.read().splitlines(keepends=True)
        with gzip.open(self.path("log.txt.1.gz"), "wb") as f:
            f.writelines(l for l in plain if old[0].encode() in l)
        with open(self.path("log.txt.1"), "wb") as f:
            f.writelines(l for l in plain if old[0].encode() not in l)
        os.unlink(self.log_path)
        posts = len(self.receiver.posts())

        status, listing = self.requeue()  # no log: nothing known as kept
        self.assertEqual(status, 1, listing)
        self.assertEqual(listing.count("incomplete:"), 3, listing)
        self.assertEqual(len(self.receiver.posts()), posts)

        # A log cut short (a compressed file still being written) stops it
        # before it posts anything.
        with open(self.path("log.txt.1.gz"), "rb") as f:
            data = f.read()
        with open(self.path("cut.gz"), "wb") as f:
            f.write(data[:len(data) // 2])
        status, _ = self.requeue("-l", self.path("cut.gz"))
        self.assertEqual(status, 70)
        self.assertEqual(len(self.receiver.posts()), posts)

        status, listing = self.requeue("-l", self.path("log.txt.1.gz"),
                                       "-l", self.path("log.txt.1"),
                                       "-l", self.path("log.txt.2"))
        self.assertEqual(status, 1, listing)
        self.assertEqual(sorted(self.accepted_subjects(posts)),
                         ["rotated and compressed", "rotated plain"])
        self.assertIn(f"incomplete: {reused} (no kept record, and its last "
                      "MARK line does not say kept", listing)
        self.assertEqual(stored_files(self.spool), [reused])

    def test_first_signal_ends_after_the_current_copy(self):
        slow = self.config("slow.xml", "delay_ms=1500")
        kept = self.keep("one", "two", "three", "four")
        with open(self.record(kept[0]), "rb") as f:
            self.assertIn(b"attempts 1\n", f.read())
        before = snapshot(self.spool)
        posts = len(self.receiver.posts())
        process = subprocess.Popen(
            [REQUEUE, slow, "warn", self.log_path], cwd=self.tmp,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while len(self.receiver.posts()) == posts and time.monotonic() < deadline:
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 1, out)
        self.assertEqual(len(self.receiver.posts()), posts + 1)
        out = out.decode()
        self.assertIn("stopped:    by a signal; 3 stored copies not looked at", out)
        (done,) = [n for n in kept if f"delivered:  {n} (removed)" in out]
        after = snapshot(self.spool)
        for name in set(before) - {done, "torvkept_" + done[9:]}:
            self.assertEqual(after.get(name), before[name], name)
        self.assertNotIn(done, after)

    def test_pop3_configuration_is_not_polled(self):
        server = Dovecot({"alice": "secret"})
        self.addCleanup(server.stop)
        entry = {"host": "127.0.0.1", "port": server.port, "user": "alice",
                 "password": "secret"}
        # A POP3 run whose parser refuses keeps the message it collected,
        # with a record naming the mailbox.
        server.add_messages("alice", [message("from the mailbox").replace(b"\n", b"\r\n")])
        refusing_pop3 = self.config("refusing-pop3.xml", "reply=NO", self.refuser, pop3=[entry])
        subprocess.run([BIN, refusing_pop3, "warn", self.log_path], cwd=self.tmp,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                       check=False)
        (from_pop3,) = stored_files(self.spool)
        with open(self.record(from_pop3), encoding="utf-8") as f:
            self.assertIn("origin pop3 alice@127.0.0.1\n", f.read())
        (from_pipe,) = set(self.keep("kept in pipe mode")) - {from_pop3}
        server.add_messages("alice", [message("still in the mailbox").replace(b"\n", b"\r\n")])
        logins = server.log().count("Login: user=<alice>")
        self.assertGreaterEqual(logins, 1)  # the POP3 run did log in
        pop3 = self.config("pop3.xml", pop3=[entry])
        posts = len(self.receiver.posts())

        status, listing = self.requeue(config=pop3)
        self.assertEqual(status, 0, listing)
        posted = {subject_of(p): p for p in self.receiver.posts()[posts:]}
        self.assertEqual(sorted(posted), ["from the mailbox", "kept in pipe mode"])
        self.assertEqual(posted["from the mailbox"].extras["envelope_to"], "alice@127.0.0.1")
        # The mailbox was not polled: its message is there, no new login.
        self.assertEqual(len(server.messages("alice")), 1)
        self.assertEqual(server.log().count("Login: user=<alice>"), logins)
        self.assertEqual(stored_files(self.spool), [])
        self.assertNotIn(from_pipe, os.listdir(self.spool))

    def test_full_temporary_directory_leaves_the_copy_as_it_was(self):
        # Requeue posts a private copy of what it checked; when tmp_dir is
        # full that copy cannot be made, and the kept one stays untouched.
        if not private_mounts_available():
            self.skipTest("needs unshare -m and tmpfs mounts (root)")
        script = """
            mount -t tmpfs -o size=256k tmpfs "$SPOOL" || exit 99
            "$BIN" "$REFUSING" warn "$LOG" < "$MESSAGE"; echo "pipe $?" > "$OUT/status"
            dd if=/dev/zero of="$SPOOL/filler" bs=4k count=1000 2>/dev/null
            sha256sum "$SPOOL"/torvmail_* "$SPOOL"/torvkept_* > "$OUT/before"
            "$REQUEUE" "$ACCEPTING" warn "$LOG" > "$OUT/listing"; echo "requeue $?" >> "$OUT/status"
            sha256sum "$SPOOL"/torvmail_* "$SPOOL"/torvkept_* > "$OUT/after"
            ls -A "$SPOOL" > "$OUT/names"
        """
        with open(self.path("message"), "wb") as f:
            f.write(message("kept on a full disk", 20000))
        os.mkdir(self.path("out"))
        env = dict(os.environ, SPOOL=self.spool, BIN=BIN, REQUEUE=REQUEUE,
                   REFUSING=self.refusing, ACCEPTING=self.accepting,
                   LOG=self.log_path, MESSAGE=self.path("message"), OUT=self.path("out"))
        subprocess.run(["unshare", "-m", "sh", "-c", script], env=env, cwd=self.tmp,
                       timeout=120, check=True)

        def read(name):
            with open(self.path("out", name), encoding="utf-8") as f:
                return f.read()

        self.assertEqual(read("status"), "pipe 70\nrequeue 1\n")
        self.assertEqual(read("before"), read("after"))
        self.assertEqual(len(read("before").splitlines()), 2, read("before"))  # copy, record
        self.assertRegex(read("listing"), r"^failed:\s+torvmail_\w{6} \(could not copy it to "
                         r"post it; left in place\)\n$")
        self.assertEqual(len([n for n in read("names").split() if n.startswith("torvmail_")]), 1)
        self.assertEqual(self.receiver.posts(), [])

    def test_help_and_command_line(self):
        completed = subprocess.run([REQUEUE, "--help"], capture_output=True,
                                   check=False)
        self.assertEqual(completed.returncode, 0)
        self.assertTrue(completed.stdout.startswith(
            b"Usage: torvane-requeue [-n] [-l LOG]... CONFIG LEVEL LOG\n"))
        for args in (["-x", "a", "b", "c"], ["a", "b"], [self.spool, "a", "b", "c"]):
            completed = subprocess.run([REQUEUE, *args], capture_output=True,
                                       check=False)
            self.assertEqual(completed.returncode, 64, args)
            self.assertIn(b"usage: torvane-requeue", completed.stderr)


class RequeueTrials(RequeueCase):
    """Requeue while pipe runs append to the same log and keep copies of
    their own, and requeue stopped by signals at random moments: every
    message is posted once, or still kept with its record, never twice or
    lost."""

    def test_trials(self):
        counts = {"once": 0, "twice": 0, "lost": 0, "still kept": 0}
        slow = self.config("slow.xml", "delay_ms=150")
        for trial in range(TRIALS):
            with self.subTest(trial=trial):
                self.run_trial(trial, slow, counts)
        print(f"\nrequeue trials: {TRIALS}, messages posted once: {counts['once']}, "
              f"twice: {counts['twice']}, lost: {counts['lost']}, "
              f"still kept (refused, copy and record in place): {counts['still kept']}")
        self.assertEqual(counts["twice"], 0)
        self.assertEqual(counts["lost"], 0)

    def test_signal_at_random_moments(self):
        """SIGINT (once, or twice) at a random moment of a re-import: every
        copy is posted once and removed, or left as it was and not posted."""
        counts = {"once": 0, "twice": 0, "lost": 0, "left as it was": 0}
        slow = self.config("slow.xml", "delay_ms=200")
        rng = random.Random(int(os.environ.get("TORVANE_REQUEUE_SEED", "1")))
        for trial in range(TRIALS):
            subjects = [f"s{trial} kept {n}" for n in range(4)]
            names = self.keep(*subjects)
            contents = {}
            for name in names:
                with open(os.path.join(self.spool, name), "rb") as f:
                    contents[name] = f.read()
            posts = len(self.receiver.posts())
            process = subprocess.Popen([REQUEUE, slow, "warn", self.log_path], cwd=self.tmp,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 1.2))
            process.send_signal(signal.SIGINT)
            if trial % 2 == 1:  # a second one stops the post under way
                time.sleep(rng.uniform(0.0, 0.2))
                process.send_signal(signal.SIGINT)
            self.assertIn(process.wait(timeout=60), (0, 1))
            accepted = self.accepted_subjects(posts)
            for subject, name in zip(subjects, names):
                path = os.path.join(self.spool, name)
                there = os.path.exists(path)
                got = accepted.count(subject)
                if got > 1:
                    counts["twice"] += 1
                elif got == 1 and not there:
                    counts["once"] += 1
                elif there:
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), contents[name], name)
                    self.assertTrue(os.path.isfile(self.record(name)), name)
                    # Kept but posted: the receiver had it when the second
                    # signal stopped the wait for its reply.
                    counts["left as it was" if got == 0 else "twice"] += 1
                else:
                    counts["lost"] += 1
            for name in stored_files(self.spool):
                os.unlink(os.path.join(self.spool, name))
                os.unlink(self.record(name))
        print(f"\nrequeue signal trials: {TRIALS}, copies posted once and removed: "
              f"{counts['once']}, left as they were: {counts['left as it was']}, "
              f"posted twice or posted and kept: {counts['twice']}, lost: {counts['lost']}")
        self.assertEqual(counts["lost"], 0)
        self.assertEqual(counts["twice"], 0)

    def run_trial(self, trial, slow, counts):
        kept_subjects = [f"t{trial} kept {n}" for n in range(4)]
        self.keep(*kept_subjects)
        posts = len(self.receiver.posts())
        stop = threading.Event()
        concurrent = []

        def pipe_runs():
            n = 0
            while not stop.is_set():
                subject = f"t{trial} concurrent {n}"
                concurrent.append(subject)
                self.pipe(self.refusing, message(subject, 20000))
                n += 1
                stop.wait(0.05)

        thread = threading.Thread(target=pipe_runs)
        thread.start()
        try:
            status, listing = self.requeue(config=slow)
        finally:
            stop.set()
            thread.join()
        accepted = self.accepted_subjects(posts)
        for subject in kept_subjects + concurrent:
            got = accepted.count(subject)
            if got == 1:
                counts["once"] += 1
            elif got > 1:
                counts["twice"] += 1
            elif self.still_kept(subject):
                counts["still kept"] += 1
            else:
                counts["lost"] += 1
        for subject in kept_subjects:
            self.assertEqual(accepted.count(subject), 1, subject)
        self.assertIn(status, (0, 1), listing)
        # What requeue left: every copy with its record, nothing else.
        for name in stored_files(self.spool):
            self.assertTrue(os.path.isfile(self.record(name)), name)
        # Clean the directory for the next trial (the refused copies stay
        # kept; they are not this trial's business).
        for name in stored_files(self.spool):
            os.unlink(os.path.join(self.spool, name))
            os.unlink(self.record(name))

    def still_kept(self, subject):
        for name in stored_files(self.spool):
            with open(os.path.join(self.spool, name), "rb") as f:
                if f"Subject: {subject}\r\n".encode() in f.read():
                    return os.path.isfile(self.record(name))
        return False


if __name__ == "__main__":
    unittest.main()
