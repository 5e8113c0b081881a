"""The sweep of stored copies at the start of a pipe run: kill -9 trials
leave copies without a kept record; a run a day later (file times set back)
removes exactly those, never a copy with a kept record, one a mailbox state
names, or one kept by an older version (older than the sweep's marker).

The trials print how many copies the kills left and how many were removed
(TORVANE_SWEEP_TRIALS, default 16; TORVANE_SWEEP_SEED).
"""

import os
import random
import signal
import subprocess
import time
import unittest

from torvane_e2e import (BIN, SYSTEM_LIBCURL, TorvaneCase, read_log,
                         stored_files, write_config)
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.receiver import Receiver

TRIALS = int(os.environ.get("TORVANE_SWEEP_TRIALS", "16"))
SEED = int(os.environ.get("TORVANE_SWEEP_SEED", str(int(time.time()))))
DAY = 86400
MARKER = "torvane-kept-since"


def message(subject, size=0):
    return (f"From: a@example.org\nSubject: {subject}\n\n" +
            ("y" * 75 + "\n") * (size // 76)).encode()


class StaleCopiesTest(TorvaneCase):

    def setUp(self):
        super().setUp()
        self.receiver = Receiver(self.path("received"))
        self.addCleanup(self.receiver.stop)

    def config(self, name, query=""):
        return write_config(
            self.path(name), tmp_dir=self.spool + "/",
            global_settings={"libcurl": SYSTEM_LIBCURL},
            keys=[{"url": self.receiver.url(query), "user": USER,
                   "password": PASSWORD}])

    def pipe(self, config, data):
        return subprocess.run([BIN, config, "warn", self.log_path], input=data,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=120, check=False).returncode

    def set_back(self, name, seconds):
        path = os.path.join(self.spool, name)
        when = time.time() - seconds
        os.utime(path, (when, when))

    def record(self, name):
        return "torvkept_" + name[len("torvmail_"):]

    def sweep_lines(self):
        return [l.text for l in read_log(self.log_path)
                if l.level == "WARN" and "stored copies older than a day" in l.text]

    def test_kill_trials_then_a_run_a_day_later(self):
        accepting = self.config("accepting.xml", "delay_ms=300")
        refusing = self.config("refusing.xml", "reply=NO")
        # The directory has been in use by this version for a while: its
        # marker is older than every copy below.
        self.assertEqual(self.pipe(accepting, message("first")), 0)
        self.assertTrue(os.path.isfile(os.path.join(self.spool, MARKER)))
        rng = random.Random(SEED)
        for trial in range(TRIALS):
            if trial % 4 == 3:  # now and then a message that is kept
                self.assertEqual(self.pipe(refusing, message(f"kept {trial}")), 70)
                continue
            process = subprocess.Popen([BIN, accepting, "warn", self.log_path],
                                       stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            data = message(f"killed {trial}", 3 << 20)
            writer = subprocess.Popen(["cat"], stdin=subprocess.PIPE,
                                      stdout=process.stdin)
            process.stdin.close()
            time.sleep(rng.uniform(0.0, 0.6))
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            try:
                writer.communicate(data, timeout=30)
            except BrokenPipeError:
                pass
        kept = [n for n in stored_files(self.spool)
                if os.path.exists(os.path.join(self.spool, self.record(n)))]
        left = [n for n in stored_files(self.spool) if n not in kept]
        # A copy a mailbox state names (a POP3 run stored it), and one an
        # older version kept (older than the marker).
        for name in ("torvmail_Stat01", "torvmail_Lgcy01"):
            with open(os.path.join(self.spool, name), "wb") as f:
                f.write(message(name))
        with open(os.path.join(self.spool, "torvane-pop3-127.0.0.1-110-u.state"),
                  "w", encoding="utf-8") as f:
            f.write("torvane-pop3-state 1\nuid-1 kept torvmail_Stat01\n")
        # A day later.
        for name in os.listdir(self.spool):
            self.set_back(name, 2 * DAY)
        self.set_back(MARKER, 3 * DAY)
        self.set_back("torvmail_Lgcy01", 4 * DAY)
        young = os.path.join(self.spool, "torvmail_Young1")
        with open(young, "wb") as f:
            f.write(message("young"))

        self.assertEqual(self.pipe(accepting, message("a day later")), 0)
        remaining = stored_files(self.spool)
        print(f"\nsweep trials: {TRIALS} (seed {SEED}), kept with a record: {len(kept)}, "
              f"copies left by kills: {len(left)}, left after the sweep: "
              f"{len([n for n in left if n in remaining])}")
        self.assertEqual(sorted(remaining), sorted(
            kept + ["torvmail_Stat01", "torvmail_Lgcy01", "torvmail_Young1"]))
        for name in kept:
            self.assertTrue(os.path.isfile(os.path.join(self.spool, self.record(name))))
        if left:
            self.assertEqual(self.sweep_lines(), [
                f"DL: Removed {len(left)} stored copies older than a day without a "
                f"kept record from {self.spool}/: their runs ended by a signal "
                "before finishing, and the mail transfer agent brings such "
                "messages again"])
        self.assertEqual([n for n in os.listdir(self.spool) if n.startswith("torvmime_")], [])

    def test_first_sweep_only_makes_its_marker(self):
        # Copies kept by an older version have no record: the first sweep of
        # a directory marks the time and removes nothing older.
        config = self.config("accepting.xml")
        old = os.path.join(self.spool, "torvmail_Old001")
        with open(old, "wb") as f:
            f.write(message("kept by an older version"))
        self.set_back("torvmail_Old001", 5 * DAY)
        for _ in range(2):
            self.assertEqual(self.pipe(config, message("new")), 0)
        self.assertTrue(os.path.isfile(old))
        self.assertTrue(os.path.isfile(os.path.join(self.spool, MARKER)))
        self.assertEqual(self.sweep_lines(), [])


if __name__ == "__main__":
    unittest.main()
