"""A piped message longer than its first 512 KiB is parsed while the rest is
stored (this one is about 1.2 MB): whatever pieces and pauses
standard input comes in, the posted document and part files are those of the
message given at once, and a stop while the parse waits for input ends the
run without leaving part files behind.
"""

import base64
import random
import re
import signal
import subprocess
import time
import unittest

from torvane_e2e import BIN, SYSTEM_LIBCURL
from torvane_e2e.delivery import DeliveryCase

BOUNDARY = b"b1"


def message():
    rng = random.Random(5)
    data = bytes(rng.getrandbits(8) for _ in range(800_000))
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    text = b"".join(b"line %d of the text part\r\n" % i for i in range(3000))
    return (b"From: a@example.org\r\nSubject: overlap\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
            b"--b1\r\nContent-Type: text/plain\r\n\r\n" + text +
            b"\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded + b"--b1--\r\n")


def without_paths(xml):
    """The document with the run-specific names (part files, stored copy)."""
    return re.sub(rb"torv(mime|mail)_\w{6}", b"torv\\1_NAME", xml)


class OverlapTest(DeliveryCase):

    def config(self):
        return self.write_config(global_settings={"libcurl": SYSTEM_LIBCURL},
                                 keys=[self.entry()])

    def trickle(self, config, mail, cuts, pause):
        """Feeds `mail` to torvane cut at `cuts`, pausing between pieces."""
        child = subprocess.Popen([BIN, config, "debug", self.log_path], cwd=self.tmp,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        at = 0
        for cut in cuts + [len(mail)]:
            child.stdin.write(mail[at:cut])
            child.stdin.flush()
            at = cut
            time.sleep(pause)
        child.stdin.close()
        return child.wait(timeout=60)

    def test_pieces_and_pauses_post_the_same(self):
        mail = message()
        config = self.config()
        whole = self.run_torvane(config, stdin=mail)
        self.assertEqual(whole.returncode, 0, whole.log)
        (want,) = self.receiver.posts()
        self.assertEqual(len(want.uploads), 2)

        delimiter = mail.index(b"\r\n--b1\r\nContent-Type: application")
        cases = [
            ("inside the delimiter line", [delimiter + 3, delimiter + 5]),
            ("between CR and LF", [mail.index(b"\r\n", 5000) + 1]),
            ("every 7001 bytes", list(range(7001, len(mail), 7001))),
            ("header block cut", [10, 40]),
        ]
        for name, cuts in cases:
            with self.subTest(name):
                self.reset_run()
                self.assertEqual(self.trickle(config, mail, cuts, 0.02), 0)
                (got,) = self.receiver.posts()
                self.assertEqual(without_paths(got.xml), without_paths(want.xml))
                self.assertEqual([u.data for u in got.uploads], [u.data for u in want.uploads])
                self.assertEqual(self.part_files(), [])
                self.assertEqual(self.stored_messages(), [])

    def test_stop_while_the_parse_waits(self):
        config = self.config()
        child = subprocess.Popen([BIN, config, "debug", self.log_path], cwd=self.tmp,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        mail = message()
        child.stdin.write(mail[:len(mail) // 2])
        child.stdin.flush()
        # The stop comes once the parse has made a part file and waits for
        # more of the message.
        deadline = time.monotonic() + 20
        while not self.part_files() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertNotEqual(self.part_files(), [], "the parse made no part file")
        child.send_signal(signal.SIGTERM)
        status = child.wait(timeout=30)
        child.stdin.close()
        self.assertNotEqual(status, 0)
        self.assertEqual(self.part_files(), [], "a part file stayed")
        self.assertEqual(self.stored_messages(), [], "the partial copy stayed")
        self.assertEqual(self.receiver.posts(), [])


if __name__ == "__main__":
    unittest.main()
