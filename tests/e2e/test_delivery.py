"""HTTP delivery: every message posted to every delivery entry, the replies
judged, the files cleaned up. The receiver is PHP's built-in server on
127.0.0.1 running examples/receiver.php; the system's libcurl does the posts.
"""

import base64
import os
import random
import unittest

from torvane_e2e import SOURCE, private_mounts_available, texts, tmpfs_wrapper
from torvane_e2e.delivery import (PASSWORD, PASSWORD_SHA256, SIMPLE_MESSAGE,
                                  USER, DeliveryCase, tempnames)

PART_LIMIT = 1048580  # a body continues in a new part file beyond this


def example(name):
    with open(os.path.join(SOURCE, "examples", name), "rb") as f:
        return f.read()


def base64_message(data, filename="big.bin"):
    encoded = base64.b64encode(data)
    lines = b"\r\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))
    return (b"From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
            b"--b1\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n\r\n"
            b"--b1\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b'Content-Disposition: attachment; filename="' +
            filename.encode() + b'"\r\n\r\n' + lines + b"\r\n--b1--\r\n")


class OutcomeTest(DeliveryCase):
    """Which replies count, the status, and what stays in the spool."""

    def test_outcomes(self):
        good = ""
        # (name, entries, superclean, want status, want stored file kept,
        #  want posts, want lines (level, text) -- a text ending in "..." is
        #  a prefix)
        cases = [
            ("two entries accept", [good, good], 0, 0, False, 2, []),
            ("ERR then empty", ["reply=ERR", good], 0, 0, False, 2,
             [("FATAL", "PHP: ERR")]),
            ("every entry refuses", ["reply=ERR", "reply=NO"], 0, 70, True, 2,
             [("FATAL", "PHP: ERR"), ("FATAL", "PHP: NO")]),
            ("reply of one line feed", ["reply=%0A"], 0, 0, False, 1, []),
            ("reply of blanks around text", ["reply=%20%0Aoops%09%0D%0A"], 0,
             70, True, 1, [("FATAL", "PHP: oops")]),
            ("key without parser beside a good entry", [None, good], 0, 70,
             True, 1, [("ERROR", "Parser could not be found for the key!")]),
            ("superclean removes a failed message", [None, good], 1, 70,
             False, 1, [("ERROR", "Parser could not be found for the key!")]),
            ("parser without url", [{"user": USER, "password": PASSWORD},
                                    good], 0, 70, True, 1,
             [("ERROR", "URL could not be found for the key parser!")]),
            ("parser without user", [{"url": "u", "password": PASSWORD}], 0,
             70, True, 0,
             [("ERROR", "User could not be found for the URL parser!")]),
            ("parser without password", [{"url": "u", "user": USER}], 0, 70,
             True, 0,
             [("ERROR", "Password could not be found for the URL parser!")]),
            ("no key at all", [], 0, 70, True, 0, []),
            ("status 500, empty body", ["status=500"], 0, 70, True, 1,
             [("ERROR", "cURL: Posting to {url}?status=500 failed: "
                        "HTTP status 500")]),
            ("status 500 with a text", ["status=500&reply=broken"], 0, 70,
             True, 1,
             [("ERROR", "cURL: Posting to {url}?status=500&reply=broken "
                        "failed: HTTP status 500"),
              ("FATAL", "PHP: broken")]),
            ("status 302, empty body", ["status=302"], 0, 70, True, 1,
             [("ERROR", "cURL: Posting to {url}?status=302 failed: "
                        "HTTP status 302")]),
            ("unresolvable host beside a good entry",
             [{"url": "http://torvane-test.invalid/", "user": USER,
               "password": PASSWORD}, good], 0, 0, False, 1,
             [("ERROR", "cURL: Posting to http://torvane-test.invalid/ "
                        "failed: ...")]),
            ("unresolvable host only",
             [{"url": "http://torvane-test.invalid/", "user": USER,
               "password": PASSWORD}], 0, 70, True, 0,
             [("ERROR", "cURL: Posting to http://torvane-test.invalid/ "
                        "failed: ...")]),
        ]
        for name, entries, superclean, want_status, want_kept, want_posts, \
                want_lines in cases:
            with self.subTest(name):
                self.reset_run()
                keys = [self.entry(e) if isinstance(e, str) else e
                        for e in entries]
                allowed = [(level, text.format(url=self.receiver.url()))
                           for level, text in want_lines]
                result = self.deliver(SIMPLE_MESSAGE, keys,
                                      debug={"superclean": superclean},
                                      allowed=allowed)
                self.assertEqual(result.returncode, want_status, result.log)
                stored = self.stored_messages()
                self.assertEqual(len(stored), 1 if want_kept else 0, stored)
                if want_kept:
                    with open(os.path.join(self.spool, stored[0]), "rb") as f:
                        self.assertEqual(f.read(), SIMPLE_MESSAGE)
                self.assertPartFilesRemoved()
                self.assertEqual(len(self.receiver.posts()), want_posts)
                for level, text in want_lines:
                    text = text.format(url=self.receiver.url())
                    if text.endswith("..."):
                        self.assertTrue(any(
                            t.startswith(text[:-3])
                            for t in texts(result.log, level)), result.log)
                    else:
                        self.assertLogged(result.log, level, text)
                failed = [t for t in texts(result.log, "FATAL")
                          if t.endswith("could not be delivered!")]
                self.assertEqual(len(failed), 1 if want_status else 0,
                                 result.log)
                self.assertEqual(result.log[-1].text, "Shutting Down")


class PartLimitTest(DeliveryCase):
    """max_parts: a message of more parts is refused whole, before a post."""

    def test_part_limit(self):
        parts = b"".join(b"--b\r\nContent-Type: text/plain\r\n\r\npart %d\r\n" % i
                         for i in range(3))
        message = (b'Subject: parts\r\nContent-Type: multipart/mixed; '
                   b'boundary="b"\r\n\r\n' + parts + b"--b--\r\n")
        too_many = ("ERROR", "DL: The email {} has more than 2 parts "
                             "(max_parts): it is not parsed and not posted")
        # (max_parts, want status, want posts)
        for limit, want_status, want_posts in (("2", 70, 0), ("3", 0, 1),
                                               ("0", 0, 1)):
            with self.subTest(max_parts=limit):
                self.reset_run()
                result = self.deliver(message, [self.entry()],
                                      global_settings={"max_parts": limit})
                self.assertEqual(result.returncode, want_status, result.log)
                self.assertEqual(len(self.receiver.posts()), want_posts)
                self.assertPartFilesRemoved()
                stored = self.stored_messages()
                self.assertEqual(len(stored), 1 if want_status else 0)
                if want_status:
                    path = os.path.join(self.spool, stored[0])
                    self.assertLogged(result.log, too_many[0],
                                      too_many[1].format(path))


class FormTest(DeliveryCase):
    """What the receiver gets: the three fields, then the part files."""

    def test_fields_and_uploads_follow_the_document(self):
        message = example("attachments.eml")
        result = self.deliver(message, [self.entry()], debug={"xml": 1})
        self.assertEqual(result.returncode, 0, result.log)
        (post,) = self.receiver.posts()
        self.assertIsNone(post.problem)
        self.assertEqual(post.field_names, ["user", "password", "xml"])
        self.assertEqual(post.user, USER)
        self.assertEqual(post.password_sha256, PASSWORD_SHA256)
        # The xml field is the whole document as dumped before the post.
        self.assertTrue(result.stdout.startswith(b"XML:\n"))
        self.assertEqual(result.stdout, b"XML:\n" + post.xml + b"\n")
        self.assertTrue(post.xml.startswith(b'<?xml version="1.0"'))
        self.assertTrue(post.xml.endswith(b"</email>\n"))
        # One upload per part file, in document order, named by its path.
        paths = [p.decode() for p in tempnames(post.xml)]
        self.assertGreaterEqual(len(paths), 3)
        self.assertEqual([u.field for u in post.uploads], paths)
        for upload, path in zip(post.uploads, paths):
            self.assertEqual(upload.error, 0)
            self.assertEqual(upload.name, os.path.basename(path))
            self.assertTrue(path.startswith(self.spool + "/torvmime_"), path)
        datas = [u.data for u in post.uploads]
        chart = self.attachment(message, b"chart.png")
        report = self.attachment(message, b"report.pdf")
        self.assertIn(chart, datas)
        self.assertIn(report, datas)
        self.assertLess(datas.index(chart), datas.index(report))
        self.assertTrue(any(b"totals are up by 4 %" in d for d in datas))
        self.assertPartFilesRemoved()
        self.assertEqual(self.stored_messages(), [])

    @staticmethod
    def attachment(message, filename):
        """The decoded bytes of the base64 part called filename."""
        start = message.index(b'filename="' + filename + b'"')
        body = message[message.index(b"\r\n\r\n", start) + 4:]
        body = body[:body.index(b"\r\n--")]
        return base64.b64decode(body.replace(b"\r\n", b""))

    def test_large_attachment_arrives_as_consecutive_fields(self):
        data = random.Random(5).randbytes(2 * PART_LIMIT + 300_000)
        result = self.deliver(base64_message(data), [self.entry()])
        self.assertEqual(result.returncode, 0, result.log)
        (post,) = self.receiver.posts()
        self.assertIsNone(post.problem)
        self.assertEqual([u.field for u in post.uploads],
                         [p.decode() for p in tempnames(post.xml)])
        # The attachment's fields are the last ones; together they are it.
        sizes = [u.size for u in post.uploads]
        joined, pieces = b"", 0
        for upload in reversed(post.uploads):
            if len(joined) >= len(data):
                break
            joined = upload.data + joined
            pieces += 1
        self.assertEqual(joined, data)
        self.assertGreaterEqual(pieces, 3, sizes)
        self.assertTrue(all(s <= PART_LIMIT for s in sizes), sizes)
        self.assertPartFilesRemoved()
        # libcurl would ask "Expect: 100-continue" before a body this size
        # and wait for an answer PHP's server never gives.
        (headers,) = self.receiver.request_headers()
        self.assertNotIn("expect", [name.lower() for name in headers])
        self.assertTrue(headers["Content-Type"].startswith(
            "multipart/form-data; boundary="), headers)

    def test_spool_path_with_blank_and_dot(self):
        # The document writes such a path inside CDATA, and PHP turns the
        # blank and the dot of a field name into underscores; the receiver
        # still matches every upload to its part file.
        self.spool = self.path("spool dir.d")
        os.mkdir(self.spool)
        result = self.deliver(example("attachments.eml"), [self.entry()])
        self.assertEqual(result.returncode, 0, result.log)
        (post,) = self.receiver.posts()
        self.assertIsNone(post.problem)
        paths = tempnames(post.xml)
        self.assertGreaterEqual(len(paths), 3)
        self.assertTrue(all(p.startswith(self.spool.encode()) for p in paths))
        self.assertEqual([u.field.encode() for u in post.uploads], paths)
        self.assertPartFilesRemoved()

    def test_zero_byte_in_a_header_does_not_cut_the_document(self):
        message = (b"From: a@example.org\r\nX-Note: before\x00after\r\n"
                   b"Subject: nul\r\n\r\nbody\r\n")
        result = self.deliver(message, [self.entry()])
        self.assertEqual(result.returncode, 0, result.log)
        (post,) = self.receiver.posts()
        self.assertIn(b"before\x00after", post.xml)
        self.assertTrue(post.xml.endswith(b"</email>\n"), post.xml[-80:])

    def test_bare_line_feeds_are_delivered_as_cr_lf(self):
        message = b"From: a@example.org\nSubject: lf\n\nfirst\nsecond\n"
        result = self.deliver(message, [self.entry()])
        self.assertEqual(result.returncode, 0, result.log)
        (post,) = self.receiver.posts()
        self.assertEqual([u.data for u in post.uploads], [b"first\r\nsecond\r\n"])
        self.assertIn(b"lf", post.xml)
        self.assertEqual(self.stored_messages(), [])

    def test_debug_dumps_on_standard_output(self):
        result = self.deliver(SIMPLE_MESSAGE,
                              [self.entry("reply=first"), self.entry()],
                              debug={"xml": 1, "curl": 1},
                              allowed=[("FATAL", "PHP: first")])
        self.assertEqual(result.returncode, 0, result.log)
        first, second = self.receiver.posts()
        self.assertEqual(first.xml, second.xml)
        self.assertEqual(result.stdout,
                         b"XML:\n" + first.xml + b"\nCURL:\nfirst\n" +
                         b"XML:\n" + second.xml + b"\nCURL:\n\n")

    def test_no_dumps_when_switched_off(self):
        # Only the refusal's line for the mail transfer agent, no dump.
        result = self.deliver(SIMPLE_MESSAGE, [self.entry("reply=x")])
        self.assertEqual(result.stdout, b'torvane: refused "x"\n')

    def test_a_long_refusal_is_cut_between_characters(self):
        # 199 bytes and a two-byte character: the cut at 200 bytes leaves
        # the character out instead of half of it.
        result = self.deliver(SIMPLE_MESSAGE, [self.entry("reply=" + "x" * 199 + "%C3%A9tc")])
        self.assertEqual(result.stdout, b'torvane: refused "' + b"x" * 199 + b'"\n')
        self.assertIn(b'refused "' + b"x" * 199 + b'" ', open(self.log_path, "rb").read())


class ReceiverChecksTest(DeliveryCase):
    """The reference receiver refuses what arrived incomplete or with the
    wrong credentials, and torvane keeps such a message."""

    receiver_settings = {"upload_max_filesize": "512K", "max_file_uploads": "3"}
    receiver_env = {"TORVANE_RECEIVER_USER": USER,
                    "TORVANE_RECEIVER_PASSWORD": PASSWORD}

    def test_refusals(self):
        five_parts = (b"From: a@example.org\r\nSubject: parts\r\n"
                      b'Content-Type: multipart/mixed; boundary="p"\r\n\r\n' +
                      b"".join(b"--p\r\nContent-Type: text/plain\r\n\r\n"
                               b"part %d\r\n" % i for i in range(5)) +
                      b"--p--\r\n")
        # The attachment's first part file (about 1 MiB) is over the limit.
        big = base64_message(random.Random(3).randbytes(PART_LIMIT + 10))
        cases = [
            ("credentials match", SIMPLE_MESSAGE, {}, None),
            ("wrong password", SIMPLE_MESSAGE, {"password": "guess"},
             "PHP: wrong user or password"),
            ("wrong user", SIMPLE_MESSAGE, {"user": "mallory"},
             "PHP: wrong user or password"),
            ("upload over PHP's size limit", big, {},
             "PHP: upload of part file ... incomplete (error 1)"),
            ("more uploads than PHP takes", five_parts, {},
             "PHP: no upload for part file ..."),
        ]
        for name, message, overrides, want_refusal in cases:
            with self.subTest(name):
                self.reset_run()
                result = self.deliver(message, [self.entry(**overrides)])
                refusals = texts(result.log, "FATAL")
                refusals = [t for t in refusals if t.startswith("PHP: ")]
                if want_refusal is None:
                    self.assertEqual(result.returncode, 0, result.log)
                    self.assertEqual(refusals, [])
                    continue
                self.assertEqual(result.returncode, 70, result.log)
                self.assertEqual(len(refusals), 1, result.log)
                head, _, tail = want_refusal.partition("...")
                self.assertTrue(refusals[0].startswith(head), refusals[0])
                self.assertTrue(refusals[0].endswith(tail), refusals[0])
                self.assertNotIn(PASSWORD, refusals[0])
                self.assertEqual(len(self.stored_messages()), 1)
                self.assertPartFilesRemoved()
                (post,) = self.receiver.posts()
                self.assertEqual(post.problem, refusals[0][len("PHP: "):])


class LoggingTest(DeliveryCase):
    """The library's remarks at debug, and never a password."""

    def test_debug_level_logs_library_text_but_no_headers(self):
        result = self.deliver(SIMPLE_MESSAGE, [self.entry()], level="debug")
        self.assertEqual(result.returncode, 0, result.log)
        curl_lines = [l for l in result.log if l.text.startswith("CURL: ")]
        self.assertTrue(curl_lines, "no CURL: lines")
        self.assertTrue(all(l.level == "DEBUG" for l in curl_lines))
        self.assertLogged(result.log, "DEBUG", "Posting via cURL")
        joined = "\n".join(l.text for l in result.log)
        for header in ("HTTP/1.1 200", "Content-Type: text/plain",
                       "Host: 127.0.0.1", "Content-Disposition"):
            self.assertNotIn(header, joined)

    def test_no_library_text_at_other_levels(self):
        for level in ("trace", "warn"):
            with self.subTest(level):
                result = self.deliver(SIMPLE_MESSAGE, [self.entry()],
                                      level=level)
                self.assertEqual(result.returncode, 0)
                self.assertFalse([l for l in result.log
                                  if l.text.startswith("CURL: ")])

    def test_password_never_logged_or_shown(self):
        url_password = "urlpw-Hh31-secret"
        for runs, level in enumerate(("fatal", "error", "warn", "debug",
                                      "trace"), 1):
            with self.subTest(level):
                credentials = f"someone:{url_password}@127.0.0.1"
                # Without a scheme the library takes the URL as http, with
                # the credentials all the same.
                schemeless = self.receiver.url(
                    "status=504", host=credentials)[len("http://"):]
                keys = [self.entry("reply=refused"), self.entry("status=500"),
                        self.entry(url=self.receiver.url(
                            "status=503", host=credentials)),
                        self.entry(url=schemeless),
                        self.entry()]
                refusals = [("FATAL", "PHP: refused")] + [
                    ("ERROR", "cURL: Posting to ...")]
                result = self.deliver(SIMPLE_MESSAGE, keys, level=level,
                                      debug={"xml": 1, "curl": 1},
                                      allowed=refusals)
                with open(self.log_path, "rb") as f:
                    log_bytes = f.read()
                for where in (log_bytes, result.stdout,
                              result.stderr.encode()):
                    self.assertNotIn(PASSWORD.encode(), where)
                # A password inside a URL is the configuration's own text
                # (the configuration reader may trace it); the delivery's
                # lines and dumps leave it out.
                delivery_lines = [t for t in texts(result.log) if
                                  t.startswith(("cURL:", "CURL:", "PHP:"))]
                self.assertNotIn(url_password, "\n".join(delivery_lines))
                self.assertNotIn(url_password.encode(), result.stdout)
                self.assertEqual(result.returncode, 0, result.log)
                self.assertEqual(len(self.receiver.posts()), 5 * runs)
        # The credentials of the URL are left out of the logged URL.
        self.assertLogged(result.log, "ERROR",
                          f"cURL: Posting to http://127.0.0.1:"
                          f"{self.receiver.port}/?status=503 failed: "
                          f"HTTP status 503")
        self.assertLogged(result.log, "ERROR",
                          f"cURL: Posting to 127.0.0.1:"
                          f"{self.receiver.port}/?status=504 failed: "
                          f"HTTP status 504")


class PartFileFailureTest(DeliveryCase):
    """A part file that cannot be written fails the message before any
    post, says why, and with tempfail on ends with 75: a full disk passes."""

    def run_in_tmpfs(self, message, size, tempfail):
        listing = self.path("listing")
        result = self.deliver(message, [self.entry()], level="warn",
                              global_settings={"tempfail": tempfail},
                              wrapper=tmpfs_wrapper(self.spool, f"size={size}",
                                                    listing))
        with open(listing) as f:
            return result, f.read().split()

    def assertFailedForSpace(self, result, left, want_status):
        self.assertEqual(result.returncode, want_status, result.log)
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual([n for n in left if n.startswith("torvmime_")], [])
        self.assertEqual(len([n for n in left if n.startswith("torvmail_")]),
                         1 if want_status == 70 else 0, left)
        reasons = [t for t in texts(result.log, "ERROR")
                   if t.endswith("(No space left on device)")
                   or "No space left on device; removed" in t]
        self.assertEqual(len(reasons), 1, result.log)

    @unittest.skipUnless(private_mounts_available(),
                         "needs root for a private tmpfs mount")
    def test_full_disk_while_parsing(self):
        # The stored message fits in the 64 KiB spool; its decoded body does
        # not fit beside it.
        body = b"".join(b"line %05d of a body too big for the disk\r\n" % i
                        for i in range(1000))
        message = b"From: a@example.org\r\nSubject: full\r\n\r\n" + body
        for tempfail, want_status in [(0, 70), (1, 75)]:
            with self.subTest(tempfail=tempfail):
                self.reset_run()
                result, left = self.run_in_tmpfs(message, "64k", tempfail)
                self.assertFailedForSpace(result, left, want_status)
                self.assertRegex(
                    texts(result.log, "ERROR")[0],
                    r"^DL: A part file of the email .*/torvmail_\w{6} could "
                    r"not be written \(No space left on device\)$")
                self.assertTrue(any(t.endswith("could not be parsed!")
                                    for t in texts(result.log, "FATAL")),
                                result.log)

    @unittest.skipUnless(private_mounts_available(),
                         "needs root for a private tmpfs mount")
    def test_disk_filling_up_during_a_long_message(self):
        # A 1 MB attachment (parsed while it is stored, its part file written
        # behind the parse) into spools of a range of sizes between the
        # stored copy alone and the copy with its part files: every run is
        # delivered whole or ends with 75, the spool empty.
        attachment = base64.encodebytes(os.urandom(1000000))
        message = (b"From: a@example.org\r\nSubject: full\r\n"
                   b"Content-Type: application/octet-stream\r\n"
                   b"Content-Transfer-Encoding: base64\r\n\r\n" +
                   attachment.replace(b"\n", b"\r\n"))
        stored_kib = len(message) // 1024
        outcomes = []
        for size in range(stored_kib + 16, stored_kib + 1200, 96):
            with self.subTest(size=size):
                self.reset_run()
                result, left = self.run_in_tmpfs(message, f"{size}k", 1)
                outcomes.append(result.returncode)
                if result.returncode == 0:
                    (post,) = self.receiver.posts()
                    self.assertIsNone(post.problem)
                    # Nothing but the sweep's marker.
                    self.assertEqual([n for n in left if n != "torvane-kept-since"], [])
                else:
                    self.assertFailedForSpace(result, left, 75)
        self.assertIn(75, outcomes)  # the range does cross the limit
        self.assertIn(0, outcomes)


if __name__ == "__main__":
    unittest.main()
