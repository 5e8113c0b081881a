"""What the parser script receives from the top of the message's own header:
the own MTA's sender checks (`authentication`, with global/authserv_id) and
its filter's spam verdict (`spam`, with global/spam_headers); and the
uploads with the parts' own file names and types (global/upload_names).
Posted by the real torvane through the system's libcurl to PHP's built-in
server running examples/receiver.php.
"""

import os
import re
import unittest

from torvane_e2e.delivery import DeliveryCase
from test_receiver_extras import CaptureCase, multipart_parts

OWN = (b"Authentication-Results: mx.example.org;\r\n"
       b"\tspf=pass smtp.mailfrom=a@example.com;\r\n"
       b"\tdkim=pass header.d=example.com header.s=s1;\r\n"
       b"\tdmarc=pass header.from=example.com\r\n")
RECEIVED = (b"Received: from a.example.com (a.example.com [192.0.2.1])\r\n"
            b"\tby mx.example.org (Postfix) with ESMTP id 4AB; Sun, 3 Jan 2027\r\n")
SENDER = (b"From: a@example.com\r\nTo: help@example.org\r\nSubject: checks\r\n"
          b"Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=x@y\r\n"
          b"Content-Type: text/plain\r\n\r\nbody\r\n")
OWN_CHECKS = {"authserv_id": "mx.example.org",
              "spf": {"result": "pass", "smtp.mailfrom": "a@example.com"},
              "dkim": [{"result": "pass", "header.d": "example.com",
                        "header.s": "s1"}],
              "dmarc": {"result": "pass", "header.from": "example.com"}}


class AuthenticationTest(DeliveryCase):

    def post(self, message, settings):
        self.reset_run()
        result = self.deliver(message, keys=[self.entry()],
                              global_settings=settings)
        self.assertEqual(result.returncode, 0, result.log)
        [post] = self.receiver.posts()
        return result, post

    def test_own_checks_only(self):
        # (name, settings, message, the field's JSON or None)
        cases = [
            ("off", {}, RECEIVED + OWN + SENDER, None),
            ("own below Received", {"authserv_id": "MX.example.org"},
             RECEIVED + OWN + SENDER, OWN_CHECKS),
            ("one of several names", {"authserv_id": "mx0.example.org, mx.example.org"},
             OWN + RECEIVED + SENDER, OWN_CHECKS),
            ("only the sender's field", {"authserv_id": "mx.example.org"},
             RECEIVED + SENDER, None),
        ]
        for name, settings, message, want in cases:
            with self.subTest(name):
                result, post = self.post(message, settings)
                self.assertEqual(post.extras["authentication"], want)
                self.assertEqual("authentication" in post.field_names,
                                 want is not None, post.field_names)
                self.assertEqual(post.field_names[:3], ["user", "password", "xml"])
                self.assertNotIn("WARN", [line.level for line in result.log])


    def test_spam_verdict(self):
        spamassassin = (b"X-Spam-Status: Yes, score=7.3 required=5.0 tests=BAYES_99,\r\n"
                        b"\tURIBL_BLACK autolearn=no version=3.4.6\r\n")
        rspamd = b"X-Spamd-Result: default: False [1.20 / 15.00];\r\n\tR_SPF_ALLOW(-0.20)\r\n"
        cases = [
            ("off", {}, spamassassin, None),
            ("spamassassin", {"spam_headers": 1}, spamassassin,
             {"score": 7.3, "required": 5.0, "is_spam": True, "source": "spamassassin"}),
            ("rspamd", {"spam_headers": 1}, RECEIVED + rspamd,
             {"score": 1.2, "required": 15.0, "is_spam": False, "source": "rspamd"}),
            ("none there", {"spam_headers": 1}, RECEIVED, None),
            ("with the sender checks", {"spam_headers": 1, "authserv_id": "mx.example.org"},
             spamassassin + OWN, None),
        ]
        for name, settings, top, want in cases:
            with self.subTest(name):
                result, post = self.post(top + SENDER, settings)
                if name == "with the sender checks":
                    self.assertEqual(post.field_names[3:5], ["authentication", "spam"])
                    self.assertEqual(post.extras["authentication"], OWN_CHECKS)
                    self.assertTrue(post.extras["spam"]["is_spam"])
                    continue
                self.assertEqual(post.extras["spam"], want)
                self.assertEqual("spam" in post.field_names, want is not None)


# Parts with names in the forms mail programs write them, and without one.
NAMED = (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: names\r\n"
         b"MIME-Version: 1.0\r\n"
         b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
         b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
         b"--b1\r\nContent-Type: Application/PDF; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9?=.pdf\"\r\n"
         b"Content-Transfer-Encoding: base64\r\n"
         b"Content-Disposition: attachment;\r\n"
         b" filename*0*=UTF-8''..%2F..%2Fetc%2Fp%C3%A4;\r\n filename*1=sswd\r\n\r\n"
         b"AAECAwQF\r\n"
         b"--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         b"iVBORw==\r\n--b1--\r\n")
NAMED_UPLOADS = [("part-1", "text/plain"), ("p\u00e4sswd", "application/pdf"),
                 ("part-3", "image/png")]


class UploadNamesTest(CaptureCase):

    def uploads(self, settings):
        """(file name, content type) of each upload of one post of NAMED,
        as the request carried them."""
        self.reset_run()
        for name in os.listdir(self.capture.store_dir):
            os.unlink(os.path.join(self.capture.store_dir, name))
        entry = {"url": self.capture.url(), "user": "u", "password": "p"}
        result = self.deliver(NAMED, keys=[entry], global_settings=settings)
        self.assertEqual(result.returncode, 0, result.log)
        [(headers, body)] = self.captured()
        found = []
        for name, head, _ in multipart_parts(body, headers["content-type"]):
            if "torvmime_" not in name:
                continue
            filename = re.search(rb'filename="([^"]*)"', head).group(1).decode()
            kind = re.search(rb"Content-Type: ([^\r]*)", head).group(1).decode()
            found.append((filename, kind))
        return found

    def test_own_names_and_types(self):
        off = self.uploads({})
        self.assertEqual([kind for _, kind in off], ["application/octet-stream"] * 3)
        self.assertTrue(all(name.startswith("torvmime_") for name, _ in off), off)
        self.assertEqual(self.uploads({"upload_names": 1}), NAMED_UPLOADS)

    def test_php_sees_the_names(self):
        self.reset_run()
        result = self.deliver(NAMED, keys=[self.entry()], global_settings={"upload_names": 1})
        self.assertEqual(result.returncode, 0, result.log)
        [post] = self.receiver.posts()
        self.assertEqual([u.name for u in post.uploads], [n for n, _ in NAMED_UPLOADS])
        self.assertEqual([u.data for u in post.uploads][1:], [b"\x00\x01\x02\x03\x04\x05",
                                                              b"\x89PNG"])


if __name__ == "__main__":
    unittest.main()
