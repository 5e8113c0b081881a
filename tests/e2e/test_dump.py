"""torvane-dump: the XML text of one stored message, and its part files."""

import base64
import os
import re
import shutil
import tempfile
import unittest

from torvane_e2e import CORPUS, DUMP, run_dump

SIMPLE = (b"Subject: =?utf-8?B?SGVsbG8=?=\r\n"
          b"Content-Type: text/plain; charset=us-ascii\r\n"
          b"\r\n"
          b"Hello\r\n")

SIMPLE_XML = """<?xml version="1.0" encoding="UTF-8"?>
<email>
  <file>
    <tempname>
      {part}
    </tempname>
  </file>
  <headers>
    <content-type case="b">
      <charset>
        us-ascii
      </charset>
      <![CDATA[
        text/plain; charset=us-ascii
      ]]>
    </content-type>
    <subject>
      Hello
    </subject>
  </headers>
  <parser_version>
    <![CDATA[
      2.x build 592
    ]]>
  </parser_version>
  <torvmail>
    {message}
  </torvmail>
</email>
"""

ATTACHMENT = bytes(range(256)) * 3
MULTIPART = (b"Subject: Report\r\n"
             b"Content-Type: multipart/mixed; boundary=XYZ\r\n"
             b"\r\n"
             b"preamble\r\n"
             b"--XYZ\r\n"
             b"Content-Type: text/plain; charset=us-ascii\r\n"
             b"\r\n"
             b"Hello\r\n"
             b"--XYZ\r\n"
             b"Content-Type: application/octet-stream; name=a.pdf\r\n"
             b"Content-Transfer-Encoding: base64\r\n"
             b"Content-Disposition: attachment; filename=a.pdf\r\n"
             b"\r\n" +
             base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n") +
             b"--XYZ--\r\n")

TEMPNAME = re.compile(r"<tempname>\n\s+(\S+)\n\s+</tempname>")


def stored_form(raw):
    """The bytes pipe intake stores: a CR before every LF that lacks one."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", raw)


def corpus_messages():
    """Single messages of the corpus (mailboxes and data files left out)."""
    found = []
    for directory, _, names in os.walk(CORPUS):
        for name in names:
            if name.endswith((".eml", ".msg")) or (
                    name.startswith("msg_") and name.endswith(".txt")):
                found.append(os.path.join(directory, name))
    return sorted(found)


class DumpTest(unittest.TestCase):

    def setUp(self):
        if not os.access(DUMP, os.X_OK):
            self.skipTest(f"torvane-dump not built: {DUMP}")
        self.tmp = tempfile.mkdtemp(prefix="torvane-dump-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.parts = os.path.join(self.tmp, "parts")
        os.mkdir(self.parts)

    def message(self, content, name="torvmail_msg"):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def part_files(self, directory):
        return sorted(n for n in os.listdir(directory)
                      if n.startswith("torvmime_"))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_simple_message_prints_the_posted_document(self):
        message = self.message(SIMPLE)
        for name, tmp_dir in [("with slash", self.parts + "/"),
                              ("without slash", self.parts)]:
            with self.subTest(name):
                for part in self.part_files(self.parts):
                    os.unlink(os.path.join(self.parts, part))
                result = run_dump(message, tmp_dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                parts = self.part_files(self.parts)
                self.assertEqual(len(parts), 1)
                part = os.path.join(self.parts, parts[0])
                self.assertEqual(
                    result.stdout.decode(),
                    SIMPLE_XML.format(part=part, message=message))
                self.assertEqual(self.read(part), b"Hello\r\n")

    def test_part_files_default_to_the_current_directory(self):
        message = self.message(SIMPLE)
        result = run_dump(None, args=[os.path.basename(message)], cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        parts = self.part_files(self.tmp)
        self.assertEqual(len(parts), 1)
        # The paths are printed as given: relative here.
        self.assertIn(f"<tempname>\n      {parts[0]}\n", result.stdout.decode())
        self.assertIn("<torvmail>\n    torvmail_msg\n", result.stdout.decode())
        self.assertEqual(self.part_files(self.parts), [])

    def test_multipart_message_lists_its_part_files_in_order(self):
        message = self.message(MULTIPART)
        result = run_dump(message, self.parts)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        listed = TEMPNAME.findall(text)
        self.assertEqual(len(listed), 2, text)
        self.assertEqual(sorted(os.path.basename(p) for p in listed),
                         self.part_files(self.parts))
        self.assertEqual(self.read(listed[0]), b"Hello\r\n")
        self.assertEqual(self.read(listed[1]), ATTACHMENT)
        self.assertIn('<file name="a.pdf">', text)
        self.assertIn("<subject>\n      Report\n    </subject>", text)
        self.assertEqual(text.count("<parser_version>"), 1)
        self.assertEqual(text.count("<torvmail>"), 1)

    def test_failures(self):
        missing_dir = os.path.join(self.tmp, "no-such-dir")
        message = self.message(SIMPLE)
        cases = [
            ("no arguments", [], 64, "Usage: "),
            ("too many arguments", [message, self.parts, "x"], 64, "Usage: "),
            ("missing message", [os.path.join(self.tmp, "none")], 70,
             "No such file or directory"),
            ("part directory missing", [message, missing_dir], 70,
             "a part file could not be written (No such file or directory)"),
        ]
        for name, args, status, stderr_part in cases:
            with self.subTest(name):
                result = run_dump(None, args=args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, b"")
                self.assertIn(stderr_part, result.stderr)
                self.assertNotEqual(result.stderr, "")
        self.assertFalse(os.path.exists(missing_dir))

    def test_corpus_messages_dump_with_every_part_file_listed(self):
        messages = corpus_messages()
        if not messages:
            self.skipTest(f"corpus not found at {CORPUS}")
        message = os.path.join(self.tmp, "torvmail_corpus")
        for source in messages:
            with self.subTest(os.path.relpath(source, CORPUS)):
                with open(source, "rb") as f:
                    raw = f.read()
                with open(message, "wb") as f:
                    f.write(stored_form(raw))
                result = run_dump(message, self.parts)
                self.assertEqual(result.returncode, 0, result.stderr)
                text = result.stdout.decode("utf-8", "replace")
                self.assertTrue(text.startswith(
                    '<?xml version="1.0" encoding="UTF-8"?>\n<email>\n'))
                self.assertTrue(text.endswith("</email>\n"))
                self.assertEqual(text.count("<parser_version>"), 1)
                self.assertIn(f"<torvmail>\n    {message}\n", text)
                listed = sorted(os.path.basename(p)
                                for p in TEMPNAME.findall(text))
                self.assertEqual(listed, self.part_files(self.parts))
                for part in listed:
                    os.unlink(os.path.join(self.parts, part))

    def test_help_names_the_log_level(self):
        result = run_dump(None, args=["--help"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("WARN", result.stdout.decode())
        self.assertIn("MESSAGE-FILE [TMP-DIR]", result.stdout.decode())


if __name__ == "__main__":
    unittest.main()
