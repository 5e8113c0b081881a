"""Delivery over HTTPS: stunnel with a certificate made for the test in
front of the receiver, and the certificate checks the ssl settings choose.
"""

import unittest

from torvane_e2e import texts
from torvane_e2e.delivery import PASSWORD, SIMPLE_MESSAGE, USER, DeliveryCase
from torvane_e2e.tls import Tunnel, make_certificates

VERIFY_LINES = {
    0: "SSL: Setting SSL Certificate verify to off",
    1: "SSL: Setting SSL Certificate verify to check for a domain",
    2: "SSL: Setting SSL Certificate verify to match domains",
}


class HttpsTest(DeliveryCase):

    def setUp(self):
        super().setUp()
        self.certs = make_certificates(self.path("tls"))
        self.tunnel = Tunnel(self.path("tls"), self.certs, self.receiver.port)
        self.addCleanup(self.tunnel.stop)

    def test_certificate_checks(self):
        certs = self.certs
        # (name, ssl settings, host in the URL, want delivered)
        cases = [
            ("cainfo and verify 2", {"cainfo": certs.ca, "verify": 2},
             "127.0.0.1", True),
            ("capath and verify 2", {"capath": certs.ca_dir, "verify": 2},
             "127.0.0.1", True),
            ("cainfo, library defaults", {"cainfo": certs.ca}, "127.0.0.1",
             True),
            ("verify 2 without cainfo", {"verify": 2}, "127.0.0.1", False),
            ("no ssl settings at all", {}, "127.0.0.1", False),
            ("cainfo and verify 2, name not in the certificate",
             {"cainfo": certs.ca, "verify": 2}, "localhost", False),
            ("verify 0 without cainfo", {"verify": 0}, "127.0.0.1", True),
        ]
        for name, ssl, host, want_delivered in cases:
            with self.subTest(name):
                self.reset_run()
                keys = [{"url": self.tunnel.url(host=host), "user": USER,
                         "password": PASSWORD}]
                result = self.deliver(SIMPLE_MESSAGE, keys, ssl=ssl)
                self.assertEqual(result.returncode, 0 if want_delivered else 70,
                                 result.log)
                self.assertEqual(len(self.receiver.posts()),
                                 1 if want_delivered else 0)
                self.assertEqual(len(self.stored_messages()),
                                 0 if want_delivered else 1)
                if "cainfo" in ssl:
                    self.assertIn(f"SSL: Setting CURLOPT_CAINFO to {certs.ca}",
                                  texts(result.log, "DEBUG"))
                if "capath" in ssl:
                    self.assertIn(
                        f"SSL: Setting CURLOPT_CAPATH to {certs.ca_dir}",
                        texts(result.log, "DEBUG"))
                verify_lines = [t for t in texts(result.log, "DEBUG")
                                if t.startswith("SSL: Setting SSL Certificate")]
                self.assertEqual(verify_lines, [VERIFY_LINES[ssl["verify"]]]
                                 if "verify" in ssl else [])
                if not want_delivered:
                    self.assertTrue(any(
                        t.startswith("cURL: Posting to https://")
                        for t in texts(result.log, "ERROR")), result.log)


if __name__ == "__main__":
    unittest.main()
