"""What the parser script can receive beyond the document and its part
files, each behind its own setting: the envelope, the raw message, a
document that is well-formed UTF-8, an idempotency key and a signature.
Posted by the real torvane through the system's libcurl to PHP's built-in
server running examples/receiver.php (or, for the byte-for-byte checks, a
receiver that keeps each request as it came).
"""

import hashlib
import hmac
import json
import os
import re
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

from torvane_e2e import SOURCE, texts
from torvane_e2e.delivery import DeliveryCase, USER, PASSWORD
from torvane_e2e.receiver import Receiver

CAPTURE = os.path.join(SOURCE, "tests", "e2e", "fixtures", "extras",
                       "capture.php")
SECRET = "sig-Wq5-secret-Lp3"

# A message with an attachment, so that the post has several part files.
MESSAGE = (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: extras\r\n"
           b"Message-ID: <extras@example.org>\r\nMIME-Version: 1.0\r\n"
           b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
           b"--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           b"--b1\r\nContent-Type: application/octet-stream\r\n"
           b"Content-Transfer-Encoding: base64\r\n"
           b'Content-Disposition: attachment; filename="a.bin"\r\n\r\n'
           b"AAECAwQF\r\n--b1--\r\n")
MESSAGE_SHA256 = hashlib.sha256(MESSAGE).hexdigest()
EXTRA_FIELDS = {"envelope_from", "envelope_to", "message_sha256", "raw"}
EXTRA_HEADERS = {"idempotency-key", "x-torvane-timestamp",
                 "x-torvane-signature"}
ALL_ON = {"envelope": 1, "raw": 1, "utf8": 1, "idempotency": 1}
ALL_OFF = {"envelope": 0, "raw": 0, "utf8": 0, "idempotency": 0}
ENVELOPE = {"SENDER": "bounce-1@lists.example.org",
            "RECIPIENT": "help@desk.example.org"}


def multipart_parts(body, content_type):
    """The parts of a multipart/form-data body: (name, headers, content)."""
    boundary = re.search(r"boundary=([^;]+)", content_type).group(1).encode()
    parts = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        name = re.search(rb'name="([^"]*)"', head).group(1).decode()
        parts.append((name, head, content[:-2]))
    return parts


def normalised(body, content_type):
    """The body with its boundary and the random part of every temporary
    name replaced, so that two posts of one message compare equal."""
    boundary = re.search(r"boundary=([^;]+)", content_type).group(1).encode()
    body = body.replace(boundary, b"BOUNDARY")
    return re.sub(rb"(torvm(?:ime|ail)_)[A-Za-z0-9]{6}", rb"\1XXXXXX", body)

# Subjects and headers in the charsets mail really comes in, and broken
# bytes; each row: (header lines, the subject a strict parser must read).
UTF8_MESSAGES = [
    (b"Subject: =?KOI8-R?B?8NLJ18XU?=\r\n", "\u041f\u0440\u0438\u0432\u0435\u0442"),
    (b"Subject: =?ISO-8859-1?Q?Caf=E9?= R\xe9sum\xe9\r\n", "Caf\u00e9 R\u00e9sum\u00e9"),
    (b"Subject: =?Shift_JIS?B?k/qWe4zq?=\r\n", "\u65e5\u672c\u8a9e"),
    (b"Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\n", "\u65e5\u672c\u8a9e"),
    (b"Subject: \xe2\x82\xac 5\r\nFrom: J\xf6rg <j@example.org>\r\n", "\u20ac 5"),
    (b"Subject: =?utf-8?Q?a=01b=FF?=\r\nX-Bad: \x01\x02\r\n", "a\ufffdb\ufffd"),
]


def message(headers):
    return (b"From: a@example.org\r\nTo: b@example.org\r\n" + headers +
            b"Content-Type: text/plain\r\n\r\nbody\r\n")


def php_subject(xml_path):
    """The subject as PHP's SimpleXML reads it, or None when it refuses the
    document."""
    script = ("libxml_use_internal_errors(true);"
              "$x = simplexml_load_file($argv[1]);"
              "if ($x === false) exit(3);"
              "echo trim((string) $x->headers->subject);")
    result = subprocess.run(["php", "-r", script, xml_path],
                            stdout=subprocess.PIPE, check=False)
    return result.stdout.decode("utf-8") if result.returncode == 0 else None


class Utf8Test(DeliveryCase):

    def test_documents_parse_with_strict_parsers_only_when_on(self):
        for headers, want_subject in UTF8_MESSAGES:
            for utf8 in (0, 1):
                with self.subTest(headers=headers, utf8=utf8):
                    self.reset_run()
                    result = self.deliver(message(headers), keys=[self.entry()],
                                          global_settings={"utf8": utf8})
                    self.assertEqual(result.returncode, 0, result.log)
                    [post] = self.receiver.posts()
                    xml_path = post.directory + "/message.xml"
                    if utf8:
                        root = ElementTree.fromstring(post.xml)
                        self.assertEqual(root.find("headers/subject").text.strip(),
                                         want_subject)
                        self.assertEqual(php_subject(xml_path), want_subject)
                    else:
                        with self.assertRaises(ElementTree.ParseError):
                            ElementTree.fromstring(post.xml)
                        self.assertIsNone(php_subject(xml_path))


if __name__ == "__main__":
    unittest.main()


class CaptureCase(DeliveryCase):
    """A second receiver that keeps each request byte for byte."""

    def setUp(self):
        super().setUp()
        self.capture = Receiver(self.path("captured"), script=CAPTURE,
                                settings={"enable_post_data_reading": "0"})
        self.addCleanup(self.capture.stop)

    def captured(self):
        """The requests so far as (headers with lower-case names, body)."""
        directory = self.capture.store_dir
        result = []
        for name in sorted(os.listdir(directory)):
            if name.endswith(".body"):
                stem = os.path.join(directory, name[:-5])
                with open(stem + ".headers", encoding="utf-8") as f:
                    headers = {k.lower(): v for k, v in json.load(f).items()}
                with open(stem + ".body", "rb") as f:
                    result.append((headers, f.read()))
        return result

    def capture_one(self, settings, env=None, keys=None):
        """Pipes MESSAGE to the capture receiver; its one request."""
        for name in os.listdir(self.capture.store_dir):
            os.unlink(os.path.join(self.capture.store_dir, name))
        entry = {"url": self.capture.url(), "user": USER,
                 "password": PASSWORD}
        result = self.deliver(MESSAGE, keys=keys or [entry],
                              global_settings=settings,
                              env=dict(os.environ, **(env or {})))
        self.assertEqual(result.returncode, 0, result.log)
        [request] = self.captured()
        return request


class DescribedPostTest(CaptureCase):
    """With every extra off the post is the described one, byte for byte."""

    def test_off_is_the_described_post(self):
        plain_headers, plain = self.capture_one({}, env=ENVELOPE)
        off_headers, off = self.capture_one(ALL_OFF, env=ENVELOPE)
        on_headers, on = self.capture_one(ALL_ON, env=ENVELOPE)
        plain_type = plain_headers["content-type"]

        # The described form: user, password, xml, then the part files.
        names = [name for name, _, _ in multipart_parts(plain, plain_type)]
        self.assertEqual(names[:3], ["user", "password", "xml"])
        self.assertEqual(len(names), 5)
        self.assertTrue(all("torvmime_" in n for n in names[3:]), names)
        self.assertFalse(EXTRA_HEADERS & set(plain_headers), plain_headers)
        self.assertFalse(EXTRA_HEADERS & set(off_headers), off_headers)

        # Switched off explicitly: the same bytes.
        self.assertEqual(normalised(off, off_headers["content-type"]),
                         normalised(plain, plain_type))

        # Switched on: the same bytes once the extra parts are taken out.
        on_type = on_headers["content-type"]
        kept = [part for part in re.split(rb"(?=--" + re.escape(
            re.search(r"boundary=([^;]+)", on_type).group(1).encode()) + rb")",
            on) if not re.search(rb'name="(envelope_from|envelope_to|'
                                 rb'message_sha256|raw)"', part[:200])]
        self.assertEqual(normalised(b"".join(kept), on_type),
                         normalised(plain, plain_type))
        on_names = [n for n, _, _ in multipart_parts(on, on_type)]
        self.assertEqual(on_names[:3] + on_names[-1:], ["user", "password",
                                                        "xml", "raw"])
        self.assertEqual(set(on_names[3:-1]) - {n for n in on_names
                                                if "torvmime_" in n},
                         EXTRA_FIELDS - {"raw"})
        self.assertEqual(on_headers["idempotency-key"], MESSAGE_SHA256)


class FieldsTest(DeliveryCase):
    """Each extra present with its setting on, absent with it off."""

    def post_with(self, settings, env=None, message=MESSAGE):
        self.reset_run()
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("SENDER", "RECIPIENT")}
        environment.update(env or {})
        result = self.deliver(message, keys=[self.entry()],
                              global_settings=settings, env=environment)
        [post] = self.receiver.posts()
        return result, post

    def test_envelope(self):
        # (name, setting, environment, want envelope_from, want envelope_to,
        #  want WARN text or None)
        cases = [
            ("on", 1, ENVELOPE, ENVELOPE["SENDER"], ENVELOPE["RECIPIENT"],
             None),
            ("off", 0, ENVELOPE, None, None, None),
            ("bounce: empty sender", 1, {"SENDER": "", "RECIPIENT": "r@x"},
             "", "r@x", None),
            ("no variables", 1, {}, None, None, None),
            ("only RECIPIENT", 1, {"RECIPIENT": "r@x"}, None, "r@x", None),
            ("control byte refused", 1,
             {"SENDER": "s@x", "RECIPIENT": "r@x\x1b[2J"}, "s@x", None,
             "DL: RECIPIENT holds a control byte; it is not posted"),
            ("not decoded", 1, {"SENDER": "=?utf-8?Q?x?=@x",
                                "RECIPIENT": "j\u00f6rg@x"},
             "=?utf-8?Q?x?=@x", "j\u00f6rg@x", None),
        ]
        for name, setting, env, want_from, want_to, warn in cases:
            with self.subTest(name):
                result, post = self.post_with({"envelope": setting}, env)
                self.assertEqual(result.returncode, 0, result.log)
                self.assertIsNone(post.problem)
                self.assertEqual(post.extras["envelope_from"], want_from)
                self.assertEqual(post.extras["envelope_to"], want_to)
                self.assertEqual("envelope_from" in post.field_names,
                                 want_from is not None)
                warnings = texts(result.log, "WARN")
                if warn:
                    self.assertIn(warn, warnings)
                self.assertFalse([w for w in warnings if "control byte" in w
                                  and not warn])

    def test_raw_message(self):
        for setting in (1, 0):
            with self.subTest(raw=setting):
                # Bare LF line ends: raw is the stored copy, in CR LF.
                result, post = self.post_with({"raw": setting},
                                              message=MESSAGE.replace(b"\r\n", b"\n"))
                self.assertEqual(result.returncode, 0, result.log)
                self.assertIsNone(post.problem)
                raw = [u for u in post.uploads if u.field == "raw"]
                if not setting:
                    self.assertEqual(raw, [])
                    continue
                self.assertEqual(raw[0].data, MESSAGE)
                with open(os.path.join(post.directory, "fields.json")) as f:
                    record = json.load(f)
                [entry] = [e for e in record["files"] if e["field"] == "raw"]
                self.assertEqual(entry["type"], "message/rfc822")
                self.assertEqual(post.uploads[-1].field, "raw")
                self.assertEqual(self.stored_messages(), [],
                                 "the delivered copy stays")

    def test_idempotency_key(self):
        for setting in (1, 0):
            with self.subTest(idempotency=setting):
                result, post = self.post_with({"idempotency": setting,
                                               "raw": 1})
                self.assertEqual(result.returncode, 0, result.log)
                self.assertIsNone(post.problem)
                want = MESSAGE_SHA256 if setting else None
                self.assertEqual(post.extras["message_sha256"], want)
                self.assertEqual(post.extras["idempotency_key"], want)
                self.assertEqual(post.extras["raw_sha256"], MESSAGE_SHA256)

    def test_tempfail_retry_posts_the_same_key(self):
        # The first try meets a receiver in trouble; with tempfail the MTA
        # keeps the message and pipes it again later.
        settings = {"idempotency": 1, "tempfail": 1}
        for query, want_status in (("status=503", 75), ("", 0)):
            if os.path.exists(self.log_path):
                os.unlink(self.log_path)  # each run judged by its own lines
            result = self.deliver(MESSAGE, keys=[self.entry(query)],
                                  global_settings=settings)
            self.assertEqual(result.returncode, want_status, result.log)
        first, second = self.receiver.posts()
        self.assertEqual(first.extras["idempotency_key"], MESSAGE_SHA256)
        self.assertEqual(second.extras["idempotency_key"], MESSAGE_SHA256)
        self.assertFalse(first.extras["duplicate"])
        self.assertTrue(second.extras["duplicate"])
        self.assertEqual(self.stored_messages(), [])


class SignatureTest(DeliveryCase):
    """Signed posts checked by examples/receiver.php with its secret."""

    receiver_env = {"TORVANE_RECEIVER_SECRET": SECRET}

    def test_secrets(self):
        # (name, the entry's secret, want status, want reply logged)
        cases = [
            ("right secret", SECRET, 0, None),
            ("wrong secret", SECRET + "x", 70, "PHP: bad signature"),
            ("no secret", None, 70, "PHP: bad signature"),
        ]
        for name, secret, want_status, want_reply in cases:
            with self.subTest(name):
                self.reset_run()
                result = self.deliver(MESSAGE, keys=[self.entry(secret=secret)],
                                      debug={"xml": 1, "curl": 1}, level="trace")
                self.assertEqual(result.returncode, want_status, result.log)
                posts = self.receiver.posts()
                self.assertEqual(len(posts), 1 if want_status == 0 else 0)
                if want_reply:
                    self.assertIn(("FATAL", want_reply), result.log)
                else:
                    self.assertEqual(posts[0].extras["message_sha256"],
                                     MESSAGE_SHA256)
                    self.assertTrue(posts[0].extras["signed"])
                # The secret never reaches the log (at its most verbose level)
                # or the dumps.
                for where in (self.log_path,):
                    with open(where, "rb") as f:
                        self.assertNotIn(SECRET.encode(), f.read())
                self.assertNotIn(SECRET.encode(), result.stdout)
                self.assertNotIn(SECRET, result.stderr)

    def test_signature_headers(self):
        # The headers as a receiver sees them, checked here independently of
        # the PHP check: HMAC-SHA256 of "<timestamp>.<digest>".
        before = int(time.time())
        result = self.deliver(MESSAGE, keys=[self.entry(secret=SECRET)])
        self.assertEqual(result.returncode, 0, result.log)
        [headers] = [{k.lower(): v for k, v in h.items()}
                     for h in self.receiver.request_headers()]
        timestamp = headers["x-torvane-timestamp"]
        self.assertTrue(before <= int(timestamp) <= time.time())
        self.assertEqual(headers["idempotency-key"], MESSAGE_SHA256)
        want = hmac.new(SECRET.encode(), f"{timestamp}.{MESSAGE_SHA256}".encode(),
                        hashlib.sha256).hexdigest()
        self.assertEqual(headers["x-torvane-signature"], "sha256=" + want)


class Pop3Test(DeliveryCase):
    """In POP3 mode the envelope recipient is the mailbox, and the digest is
    taken from the stored copy."""

    def test_mailbox_is_envelope_to(self):
        from torvane_e2e import SYSTEM_LIBCURL
        from torvane_e2e.dovecot import Dovecot
        dovecot = Dovecot({"alice": "pop-secret"})
        self.addCleanup(dovecot.stop)
        dovecot.add_messages("alice", [MESSAGE])
        mailbox = {"host": "127.0.0.1", "port": dovecot.port, "user": "alice",
                   "password": "pop-secret"}
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10,
                             "envelope": 1, "idempotency": 1},
            pop3=[mailbox], keys=[self.entry(secret=SECRET)])
        result = self.run_torvane(config, env=dict(os.environ, **ENVELOPE))
        self.assertEqual(result.returncode, 0, result.log)
        [post] = self.receiver.posts()
        self.assertIsNone(post.problem)
        self.assertEqual(post.extras["envelope_to"], "alice@127.0.0.1")
        self.assertIsNone(post.extras["envelope_from"])
        self.assertEqual(post.extras["message_sha256"], MESSAGE_SHA256)
        self.assertTrue(post.extras["signed"])


# The README's snippets run as a parser script: a prologue catches what the
# script replies and which of its variables it set (also when it exits
# early), an epilogue notes that it ran to its end.
SNIPPET_PROLOGUE = r"""<?php
ob_start();
register_shutdown_function(function () {
    $seen = [];
    foreach (['bounce', 'recipient', 'original', 'subject', 'key', 'finished'] as $name) {
        if (array_key_exists($name, $GLOBALS)) {
            $seen[$name] = $GLOBALS[$name];
        }
    }
    $seen['reply'] = ob_get_contents();
    file_put_contents(__DIR__ . '/runs/' . hrtime(true) . '.json',
        json_encode($seen, JSON_INVALID_UTF8_SUBSTITUTE));
});
"""
SNIPPET_EPILOGUE = "\n$finished = true;\n"


def readme_snippets():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    start = readme.index("### What the parser script can receive")
    end = readme.index("\n### ", start + 1)
    # The first five: the snippets of these extras (the later ones are
    # test_receiver_fields's).
    return re.findall(r"```php\n(.*?)```", readme[start:end], re.S)[:5]


class ReadmeSnippetTest(DeliveryCase):

    def run_snippet(self, snippet, settings, message=MESSAGE, env=None,
                    secret=None, php_env=None):
        """Serves `snippet` as the parser script and pipes `message` to it
        (twice for a list of settings); returns the runs' results and what
        the script saw each time."""
        directory = self.path("snippet-%d" % len(os.listdir(self.tmp)))
        os.makedirs(os.path.join(directory, "runs"))
        script = os.path.join(directory, "script.php")
        with open(script, "w", encoding="utf-8") as f:
            f.write(SNIPPET_PROLOGUE + snippet + SNIPPET_EPILOGUE)
        receiver = Receiver(os.path.join(directory, "store"), script=script,
                            env=php_env)
        self.addCleanup(receiver.stop)
        entry = {"url": receiver.url(), "user": USER, "password": PASSWORD}
        if secret is not None:
            entry["secret"] = secret
        results = []
        for one in settings:
            results.append(self.deliver(message, keys=[entry],
                                        global_settings=one,
                                        env=dict(os.environ, **(env or {}))))
        seen = []
        for name in sorted(os.listdir(os.path.join(directory, "runs"))):
            with open(os.path.join(directory, "runs", name)) as f:
                seen.append(json.load(f))
        return results, seen

    def test_every_snippet(self):
        envelope, raw, utf8, idempotency, signature = readme_snippets()

        results, [seen] = self.run_snippet(
            envelope, [{"envelope": 1}],
            env={"SENDER": "", "RECIPIENT": "help@desk.example.org"})
        self.assertEqual((results[0].returncode, seen["bounce"],
                          seen["recipient"], seen["reply"]),
                         (0, True, "help@desk.example.org", ""))

        results, [seen] = self.run_snippet(
            raw, [{"raw": 1}], message=MESSAGE.replace(b"\r\n", b"\n"))
        self.assertEqual(results[0].returncode, 0, results[0].log)
        self.assertEqual(seen["original"], MESSAGE.decode())

        koi8 = b"Subject: =?KOI8-R?B?8NLJ18XU?= R\xe9sum\xe9\r\n\r\nbody\r\n"
        results, [seen] = self.run_snippet(utf8, [{"utf8": 1}], message=koi8)
        self.assertEqual(results[0].returncode, 0, results[0].log)
        self.assertEqual(seen["subject"],
                         "\u041f\u0440\u0438\u0432\u0435\u0442 R\u00e9sum\u00e9")

        results, seen = self.run_snippet(idempotency, [{"idempotency": 1}] * 2)
        self.assertEqual([r.returncode for r in results], [0, 0])
        self.assertEqual([s["key"] for s in seen], [MESSAGE_SHA256] * 2)
        self.assertEqual([s.get("finished") for s in seen], [True, None])

        for secret, want_status in ((SECRET, 0), ("wrong", 70), (None, 70)):
            with self.subTest(secret=secret):
                results, [seen] = self.run_snippet(
                    signature, [{}], secret=secret,
                    php_env={"TORVANE_SECRET": SECRET})
                self.assertEqual(results[0].returncode, want_status,
                                 results[0].log)
                if want_status:
                    self.assertIn(("FATAL", "PHP: bad signature"),
                                  results[0].log)
                    self.assertIsNone(seen.get("finished"))
                else:
                    self.assertEqual((seen["reply"], seen["finished"]),
                                     ("", True))


class DumpTest(DeliveryCase):
    """torvane-dump --utf8 prints the document the utf8 setting posts."""

    def test_dump_utf8(self):
        from torvane_e2e import run_dump
        path = self.path("koi8.eml")
        with open(path, "wb") as f:
            f.write(message(UTF8_MESSAGES[0][0]))
        plain = run_dump(path, self.spool)
        converted = run_dump(None, args=["--utf8", path, self.spool])
        self.assertEqual((plain.returncode, converted.returncode), (0, 0))
        with self.assertRaises(ElementTree.ParseError):
            ElementTree.fromstring(plain.stdout)
        root = ElementTree.fromstring(converted.stdout)
        self.assertEqual(root.find("headers/subject").text.strip(), UTF8_MESSAGES[0][1])
        # The same document torvane posts with the setting on.
        result = self.deliver(message(UTF8_MESSAGES[0][0]), keys=[self.entry()],
                              global_settings={"utf8": 1})
        self.assertEqual(result.returncode, 0, result.log)
        [post] = self.receiver.posts()
        self.assertEqual(ElementTree.fromstring(post.xml).find("headers/subject").text,
                         root.find("headers/subject").text)
