"""What the parser script can receive beyond the document and its part
files, each behind its own setting: a document that is well-formed UTF-8.
Posted by the real torvane through the system's libcurl to PHP's built-in
server running examples/receiver.php.
"""

import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from torvane_e2e.delivery import DeliveryCase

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
