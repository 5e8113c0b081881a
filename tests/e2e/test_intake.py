"""Pipe intake: standard input stored in a temporary file, and its failures.

With no delivery entry and no usable HTTP library (no ./libcurl.so.2 in the
working directory, a configured name too short to count) a run fails after
intake and leaves the stored message in the temporary directory, where these
tests look at it.
"""

import os
import subprocess
import unittest

from torvane_e2e import (BIN, Run, TorvaneCase, private_mounts_available,
                         read_log, stored_files, tmpfs_wrapper)

NO_TEMP_FILE = [
    "**** BEGIN ERROR MESSAGE ****",
    "We tried to make a temp file and failed.",
    "The file template we used was: {template}",
    "On the next line we will print the error message",
    "that was given to us by the Operating System:",
    "Reason: {reason}",
    "****  END ERROR MESSAGE  ****",
]
NO_INPUT = [
    "**** BEGIN ERROR MESSAGE ****",
    "You are getting this error because the parser is in PIPing mode",
    "and is being run from cron. If you want the parser in POP3 mode",
    "remove the <!-- and --> lines from around the <pop3> section",
    "in the config.xml file. Or it did not receive any input from",
    "the console/pipe.",
    "****  END ERROR MESSAGE  ****",
]
PIPE_MODE = ("MARK", "Parser is in PIPE mode, waiting for input")


class IntakeTest(TorvaneCase):

    def stored(self):
        names = stored_files(self.spool)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(self.spool, names[0]), "rb") as f:
            return f.read()

    def assertEndsWithBlock(self, result, block, status=70):
        """The run ends with the FATAL block, the line for a message that
        was not stored, and the shut-down."""
        tail = [(l.level, l.text) for l in result.log[-len(block) - 2:]]
        self.assertEqual(tail, [("FATAL", text) for text in block] + [
            ("MARK", f"Message -: - 0 bytes; exit {status}"),
            ("MARK", "Shutting Down")])
        self.assertEqual(result.returncode, status)

    def test_line_ends_are_stored_as_cr_lf(self):
        cases = [
            ("bare LF", b"Subject: x\n\nline1\nline2\n",
             b"Subject: x\r\n\r\nline1\r\nline2\r\n"),
            ("CR LF kept", b"Subject: x\r\n\r\nbody\r\n",
             b"Subject: x\r\n\r\nbody\r\n"),
            ("mixed, lone CR, no final line end",
             b"a\r\nb\nc\rd\n\ne", b"a\r\nb\r\nc\rd\r\n\r\ne"),
            ("leading LF", b"\nx", b"\r\nx"),
            ("one byte", b"x", b"x"),
            ("binary bytes", bytes(range(256)),
             bytes(range(10)) + b"\r" + bytes(range(10, 256))),
        ]
        config = self.write_config(global_settings={"libcurl": "libc.so"})
        for name, given, want in cases:
            with self.subTest(name):
                for stored in stored_files(self.spool):
                    os.unlink(os.path.join(self.spool, stored))
                result = self.run_torvane(config, stdin=given)
                self.assertIn(PIPE_MODE, result.log)
                self.assertEqual(self.stored(), want)
                # Binding fails, the message stays stored, the run shuts down.
                self.assertEqual(result.returncode, 70)
                self.assertIn(("MARK", "Shutting Down"), result.log)

    def test_message_of_several_megabytes_is_stored_whole(self):
        line = b"0123456789abcdefghijklmnopqrstuvwxyz" * 2 + b"\n"
        given = b"Subject: big\n\n" + line * 60000  # about 4.4 MB
        config = self.write_config(global_settings={"libcurl": "libc.so"})
        self.run_torvane(config, stdin=given)
        self.assertEqual(self.stored(), given.replace(b"\n", b"\r\n"))

    def test_empty_input_gives_the_no_input_block(self):
        config = self.write_config()
        result = self.run_torvane(config, stdin=b"")
        self.assertIn(PIPE_MODE, result.log)
        self.assertEndsWithBlock(result, NO_INPUT)
        # Nothing is kept for an empty message (the sweep's marker is no
        # message).
        self.assertEqual(os.listdir(self.spool), ["torvane-kept-since"])

    def test_read_error_on_standard_input_keeps_no_truncated_message(self):
        # A failing read is not the end of the message: nothing is stored,
        # and status 70 makes the mail transfer agent keep the message.
        config = self.write_config(global_settings={"libcurl": "libc.so"})
        cases = [("directory as input, fails at once", None,
                  "Is a directory"),
                 ("pipe fails after some bytes", b"Subject: cut\n\nfirst half",
                  "Resource temporarily unavailable")]
        for name, before, reason in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                writer = None
                if before is None:
                    reader = os.open(self.spool, os.O_RDONLY | os.O_DIRECTORY)
                else:
                    # The writer stays open while torvane runs, so its
                    # non-blocking read after the bytes fails (EAGAIN)
                    # instead of seeing the end of the input.
                    reader, writer = os.pipe()
                    os.write(writer, before)
                    os.set_blocking(reader, False)
                try:
                    completed = subprocess.run(
                        [BIN, config, "debug", self.log_path], stdin=reader,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        cwd=self.tmp, timeout=300, check=False)
                finally:
                    os.close(reader)
                    if writer is not None:
                        os.close(writer)
                result = Run(completed.returncode, completed.stdout,
                             completed.stderr.decode("utf-8", "replace"),
                             read_log(self.log_path))
                self.assertIn(f"cfile_pipe()::read(): {reason}", result.stderr)
                self.assertIn(PIPE_MODE, result.log)
                self.assertEndsWithBlock(result, NO_INPUT)
                self.assertEqual(stored_files(self.spool), [])

    def test_temporary_directory_that_cannot_be_used(self):
        missing = self.path("missing")
        cases = [("missing directory", missing + "/",
                  "No such file or directory"),
                 ("file as directory", self.log_path + "/", "Not a directory")]
        with open(self.log_path, "w", encoding="utf-8"):
            pass
        for name, tmp_dir, reason in cases:
            with self.subTest(name):
                config = self.write_config(tmp_dir=tmp_dir)
                log_path = self.path(f"{name}.log")
                result = self.run_torvane(config, stdin=b"Subject: x\n\nb\n",
                                          log=log_path)
                block = [text.format(template=tmp_dir + "torvmail_XXXXXX",
                                     reason=reason) for text in NO_TEMP_FILE]
                self.assertEndsWithBlock(result, block)
        self.assertFalse(os.path.exists(missing))

    def test_read_only_temporary_directory(self):
        if not private_mounts_available():
            self.skipTest("private tmpfs mounts not permitted here "
                          "(needs root and unshare -m)")
        config = self.write_config()
        listing = self.path("listing")
        result = self.run_torvane(
            config, stdin=b"Subject: x\n\nbody\n",
            wrapper=tmpfs_wrapper(self.spool, "ro,size=64k", listing))
        block = [text.format(template=self.spool + "/torvmail_XXXXXX",
                             reason="Read-only file system")
                 for text in NO_TEMP_FILE]
        self.assertEndsWithBlock(result, block)

    def test_full_temporary_directory_keeps_no_truncated_message(self):
        if not private_mounts_available():
            self.skipTest("private tmpfs mounts not permitted here "
                          "(needs root and unshare -m)")
        config = self.write_config(global_settings={"libcurl": "libc.so"})
        listing = self.path("listing")
        message = b"Subject: too big\n\n" + b"x" * 75 + b"\n"
        cases = [("far too big", message * 4000),     # 300 KiB into 64 KiB
                 ("just too big", message * 1000)]    # 75 KiB into 64 KiB
        for name, given in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                result = self.run_torvane(
                    config, stdin=given,
                    wrapper=tmpfs_wrapper(self.spool, "size=64k", listing))
                self.assertIn("cfile_pipe()::write(): No space left on device",
                              result.stderr)
                # The system's reason is in the log too, before the block.
                reasons = [l.text for l in result.log if l.level == "ERROR"]
                self.assertEqual(len(reasons), 1, result.log)
                self.assertRegex(
                    reasons[0], r"^Could not store the email in .*/torvmail_\w{6}: "
                    r"No space left on device; removed the partial copy$")
                self.assertEndsWithBlock(result, NO_INPUT)
                with open(listing, encoding="utf-8") as f:
                    # partial file removed; the sweep's marker stays
                    self.assertEqual(f.read(), "torvane-kept-since\n")

        # With tempfail on, the mail transfer agent is told to try again.
        tempfail = self.write_config(
            name="tempfail.xml",
            global_settings={"libcurl": "libc.so", "tempfail": 1})
        result = self.run_torvane(
            tempfail, stdin=message * 1000,
            wrapper=tmpfs_wrapper(self.spool, "size=64k", listing))
        self.assertEndsWithBlock(result, NO_INPUT, status=75)

        # The same tmpfs takes a message that fits, and keeps it.
        result = self.run_torvane(
            config, stdin=message,
            wrapper=tmpfs_wrapper(self.spool, "size=64k", listing))
        self.assertEqual(result.returncode, 70)
        self.assertIn(("MARK", "Shutting Down"), result.log)
        with open(listing, encoding="utf-8") as f:
            # The copy and its kept record, beside the sweep's marker.
            self.assertRegex(f.read(), r"^torvane-kept-since\ntorvkept_([A-Za-z0-9]{6})\n"
                             r"torvmail_\1\n$")


if __name__ == "__main__":
    unittest.main()
