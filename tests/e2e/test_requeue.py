"""torvane-requeue: only the copies that a MARK line reports kept are piped
through torvane again; a partial copy (a run killed during intake) and a
copy of an already delivered message are listed and left alone.
"""

import os
import signal
import subprocess
import time
import unittest

from torvane_e2e import (BIN, BUILD, SYSTEM_LIBCURL, TorvaneCase, read_log,
                         stored_files)
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.receiver import ClosedPort, Receiver

REQUEUE = os.path.join(BUILD, "torvane-requeue")


def message(subject):
    return f"From: a@example.org\nSubject: {subject}\n\nbody of {subject}\n".encode()


class RequeueTest(TorvaneCase):

    def setUp(self):
        super().setUp()
        if not os.access(REQUEUE, os.X_OK):
            self.skipTest(f"torvane-requeue not built: {REQUEUE}")
        # The parser URL has a fixed port that nothing listens on until the
        # receiver is started there.
        self.closed = ClosedPort()
        self.addCleanup(self.closed.release)
        self.port = self.closed.port
        self.receiver = None
        self.addCleanup(lambda: self.receiver and self.receiver.stop())
        self.config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL},
            keys=[{"url": f"http://127.0.0.1:{self.port}/", "user": USER,
                   "password": PASSWORD}])

    def pipe(self, data):
        return self.run_torvane(self.config, level="warn", stdin=data).returncode

    def new_file(self, before):
        (name,) = sorted(set(stored_files(self.spool)) - set(before))
        return name

    def requeue(self, *options):
        completed = subprocess.run(
            [REQUEUE, *options, "-p", BIN, self.spool, self.config, "warn",
             self.log_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=self.tmp, timeout=120, check=False)
        return completed.returncode, completed.stdout.decode()

    def kill_during_intake(self):
        """A run killed with -9 while it copies standard input."""
        before = stored_files(self.spool)
        process = subprocess.Popen([BIN, self.config, "warn", self.log_path],
                                   stdin=subprocess.PIPE, cwd=self.tmp,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        process.stdin.write(message("partial") + b"x" * 70000)
        process.stdin.flush()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            names = set(stored_files(self.spool)) - set(before)
            if names and os.path.getsize(os.path.join(self.spool, *names)) >= 70000:
                break
            time.sleep(0.02)
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        process.stdin.close()
        return self.new_file(before)

    def test_only_kept_copies_are_posted(self):
        # Kept: the receiver is down, the run ends with 70 and keeps it.
        before = stored_files(self.spool)
        self.assertEqual(self.pipe(message("kept")), 70)
        kept = self.new_file(before)
        partial = self.kill_during_intake()
        # Delivered, yet a copy of it is in the folder again (say, restored
        # from a backup): its MARK line says exit 0.
        self.closed.release()
        self.receiver = Receiver(self.path("received"), port=self.port)
        before = stored_files(self.spool)
        data = message("delivered")
        self.assertEqual(self.pipe(data), 0)
        marks = [l.text for l in self.read_marks() if "exit 0" in l.text]
        delivered = marks[-1].split()[1].rstrip(":")
        with open(os.path.join(self.spool, delivered), "wb") as f:
            f.write(data.replace(b"\n", b"\r\n"))
        posts = len(self.receiver.posts())

        status, listing = self.requeue("-n")
        self.assertEqual(status, 1, listing)
        self.assertEqual(listing.splitlines(), sorted([
            f"kept:       {kept} (would be re-imported)",
            f"incomplete: {partial} (no MARK line: its run was cut off or is "
            "still going; left alone)",
            f"unknown:    {delivered} (its MARK line ends \"exit 0\": not "
            "kept; left alone)"], key=lambda line: line.split()[1]))
        self.assertEqual(len(self.receiver.posts()), posts)

        status, listing = self.requeue()
        self.assertEqual(status, 1, listing)  # two files need a person
        self.assertIn(f"delivered:  {kept} (removed)", listing)
        posted = self.receiver.posts()[posts:]
        self.assertEqual(len(posted), 1)
        self.assertEqual([u.data for u in posted[0].uploads], [b"body of kept\r\n"])
        self.assertEqual(stored_files(self.spool), sorted([partial, delivered]))

        # Nothing kept is left: a second pass posts nothing.
        status, listing = self.requeue()
        self.assertEqual(len(self.receiver.posts()), posts + 1)
        self.assertNotIn("delivered:", listing)

        # Run by another user than the folder's owner, it would leave copies
        # the torvane user cannot read: it refuses (a listing is fine).
        os.chown(self.spool, 65534, 65534)
        self.assertEqual(self.requeue()[0], 64)
        self.assertEqual(self.requeue("-n")[0], 1)

    def read_marks(self):
        return [l for l in read_log(self.log_path)
                if l.level == "MARK" and l.text.startswith("Message ")]


if __name__ == "__main__":
    unittest.main()
