"""A test case with a real receiver: php -S on 127.0.0.1 running the test
receiver (examples/receiver.php plus answers chosen by the URL's query).

    class MyTest(DeliveryCase):
        def test_x(self):
            result = self.deliver(MESSAGE, keys=[self.entry(), self.entry("reply=ERR")])
            self.receiver.posts()
"""

import hashlib
import os
import re
import shutil

from torvane_e2e import SYSTEM_LIBCURL, TorvaneCase, stored_files
from torvane_e2e.receiver import Receiver

USER = "intake-bot"
# A password distinctive enough that finding it anywhere is no accident.
PASSWORD = "pw-Zq81-secret-Kx7"
PASSWORD_SHA256 = hashlib.sha256(PASSWORD.encode()).hexdigest()

SIMPLE_MESSAGE = (b"From: a@example.org\r\nTo: b@example.org\r\n"
                  b"Subject: hello\r\n\r\nline one\r\nline two\r\n")


class DeliveryCase(TorvaneCase):
    """self.receiver: a receiver storing into self.tmp/received."""

    receiver_settings = None
    receiver_env = None

    def setUp(self):
        super().setUp()
        self.receiver = Receiver(self.path("received"),
                                 settings=self.receiver_settings,
                                 env=self.receiver_env)
        self.addCleanup(self.receiver.stop)

    def entry(self, query="", **overrides):
        """A delivery entry for the receiver (url, user, password)."""
        parser = {"url": self.receiver.url(query), "user": USER,
                  "password": PASSWORD}
        parser.update(overrides)
        return {k: v for k, v in parser.items() if v is not None}

    def deliver(self, message, keys, debug=None, ssl=None, level="debug",
                global_settings=None, allowed=(), **kwargs):
        """Pipes `message` through torvane with the system libcurl. A
        delivery that ends with status 0 must have logged no ERROR or FATAL
        line but those in `allowed` (see assertNoUnexpectedErrors): a fault
        that still ends in success is a fault too."""
        settings = {"libcurl": SYSTEM_LIBCURL}
        settings.update(global_settings or {})
        config = self.write_config(global_settings=settings, keys=keys,
                                   debug=debug, ssl=ssl)
        result = self.run_torvane(config, level=level, stdin=message,
                                  **kwargs)
        if result.returncode == 0:
            self.assertNoUnexpectedErrors(result.log, allowed)
        return result

    def reset_run(self):
        """Removes the log, the spool's files and the receiver's posts, for
        the next case of a table."""
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        for directory in (self.spool, self.receiver.store_dir):
            for name in os.listdir(directory):
                path = os.path.join(directory, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

    def stored_messages(self):
        return stored_files(self.spool, "torvmail_")

    def part_files(self):
        return stored_files(self.spool, "torvmime_")

    def assertPartFilesRemoved(self):
        self.assertEqual(self.part_files(), [], "part files left behind")


def tempnames(xml):
    """The part-file paths of a posted document, in document order."""
    return [m.group(1) or m.group(2) for m in re.finditer(
        rb"<tempname>\s*(?:<!\[CDATA\[\s*(.*?)\s*\]\]>|(\S*?))\s*</tempname>",
        xml, re.S)]

