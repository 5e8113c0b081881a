"""With every receiver setting off, the request torvane sends is the
described post byte for byte: the request as it came over the socket (a raw
receiver that parses nothing), compared with the request of the build before
the receiver fields existed (tests/e2e/fixtures/extras/described-post.request,
with the boundary, the port, the spool folder and the random part of the
temporary names replaced). The message carries everything the settings read
(the own MTA's Authentication-Results, a spam verdict, a named attachment),
so a setting that leaked into the default post would show.
"""

import os
import re
import socket
import threading
import unittest

from torvane_e2e import SOURCE, SYSTEM_LIBCURL, TorvaneCase, run_torvane

GOLDEN = os.path.join(SOURCE, "tests", "e2e", "fixtures", "extras", "described-post.request")

MESSAGE = (b"X-Spam-Status: Yes, score=9.1 required=5.0 tests=BAYES_99\r\n"
           b"Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=a@example.org;\r\n"
           b"\tdkim=pass header.d=example.org; dmarc=pass header.from=example.org\r\n"
           b"Received: from a.example.org by mx.example.org; Sun, 3 Jan 2027 10:00:00 +0000\r\n"
           b"From: a@example.org\r\nTo: b@example.org\r\nSubject: described\r\n"
           b"Message-ID: <described@example.org>\r\nMIME-Version: 1.0\r\n"
           b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
           b"--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           b"--b1\r\nContent-Type: application/pdf; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9?=.pdf\"\r\n"
           b"Content-Transfer-Encoding: base64\r\n"
           b"Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n"
           b"AAECAwQF\r\n--b1--\r\n")
# Every setting of what the receiver can get, switched off as written.
ALL_OFF = {"envelope": 0, "raw": 0, "utf8": 0, "idempotency": 0, "document": "xml",
           "spam_headers": 0, "upload_names": 0}


class RawReceiver:
    """Accepts one HTTP request on 127.0.0.1, keeps its bytes as they came
    and answers 200 with an empty body."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.request = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                data += connection.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
            while len(body) < length:
                body += connection.recv(65536)
            self.request = head + b"\r\n\r\n" + body
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()


def normalised(request, port, spool):
    """The request with what differs between two runs replaced; checks the
    Content-Length against the body first."""
    head, _, body = request.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
    assert length == len(body), (length, len(body))
    boundary = re.search(rb"boundary=(-*[0-9A-Za-z]+)", head).group(1)
    request = request.replace(boundary, b"BOUNDARY")
    request = re.sub(rb"(\r\nContent-Length: )\d+", rb"\1LENGTH", request, flags=re.I)
    request = request.replace(b"127.0.0.1:%d" % port, b"127.0.0.1:PORT")
    request = request.replace(spool.encode(), b"SPOOL/")
    return re.sub(rb"(torvm(?:ime|ail)_)[A-Za-z0-9]{6}", rb"\1XXXXXX", request)


def capture(case, settings):
    """The normalised request torvane sends for MESSAGE with `settings`."""
    receiver = RawReceiver()
    case.addCleanup(receiver.close)
    global_settings = {"libcurl": SYSTEM_LIBCURL}
    global_settings.update(settings)
    config = case.write_config(global_settings=global_settings, keys=[
        {"url": f"http://127.0.0.1:{receiver.port}/in", "user": "u", "password": "p"}])
    environment = {k: v for k, v in os.environ.items() if k not in ("SENDER", "RECIPIENT")}
    result = run_torvane(config, level="warn", log=case.log_path, stdin=MESSAGE,
                         cwd=case.tmp, env=environment)
    case.assertEqual(result.returncode, 0, result.log)
    receiver.close()
    return normalised(receiver.request, receiver.port, case.spool + "/")


class DescribedPostTest(TorvaneCase):

    def test_every_setting_off_is_the_described_request(self):
        with open(GOLDEN, "rb") as f:
            golden = f.read()
        for name, settings in (("unset", {}), ("off", ALL_OFF)):
            with self.subTest(name):
                self.assertEqual(capture(self, settings), golden)

    def test_settings_on_change_it(self):
        # The same receiver sees the fields once the settings are on, so the
        # comparison above would see a leak.
        request = capture(self, {"authserv_id": "mx.example.org", "spam_headers": 1,
                                 "upload_names": 1})
        for field in (b'name="authentication"', b'name="spam"',
                      b'filename="r\xc3\xa9sum\xc3\xa9.pdf"'):
            self.assertIn(field, request)


if __name__ == "__main__":
    unittest.main()
