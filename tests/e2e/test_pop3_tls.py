"""POP3 over TLS against a real Dovecot (ssl = required, POP3S listener and
STLS on the plain one) with a CA and server certificate made by openssl for
this test: which sessions are trusted, which refused, and that the password
never crosses the network or reaches the log in the clear."""

import os
import shutil
import tempfile

from torvane_e2e import SYSTEM_LIBCURL, texts
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot, wait_for_log
from torvane_e2e.fake_pop3 import FakePop3
from torvane_e2e.relay import Relay
from torvane_e2e.tls import Tunnel, make_certificates

PASSWORD = "tls-Rw47-secret-Jd9"


def message(token):
    return (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: " +
            token.encode() + b"\r\n\r\nbody\r\n")


class TlsCase(DeliveryCase):
    """One Dovecot with TLS for the whole class (certificates for localhost
    and 127.0.0.1), a second CA that signed nothing of it, and stunnel with
    a certificate naming only 127.0.0.1 in front of Dovecot's plain port."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = tempfile.mkdtemp(prefix="torvane-pki-")
        cls.certs = make_certificates(os.path.join(cls.pki, "good"),
                                      names="DNS:localhost,IP:127.0.0.1")
        cls.other = make_certificates(os.path.join(cls.pki, "other"))
        cls.dovecot = Dovecot({"alice": PASSWORD}, certs=cls.certs)
        cls.tunnel = Tunnel(os.path.join(cls.pki, "other"), cls.other,
                            cls.dovecot.port)

    @classmethod
    def tearDownClass(cls):
        cls.tunnel.stop()
        cls.dovecot.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)
        super().tearDownClass()

    def collect(self, entry, ssl=None, level="trace"):
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10},
            ssl=ssl, pop3=[entry], keys=[self.entry()])
        return self.run_torvane(config, level=level)

    def assert_password_hidden(self, run, relay=None):
        with open(self.log_path, "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        self.assertNotIn(PASSWORD, run.stderr)
        if relay is not None:
            self.assertNotIn(PASSWORD.encode(), relay.captured())


class DovecotTlsTest(TlsCase):

    def test_sessions_table(self):
        good_ca = {"cainfo": self.certs.ca}
        cases = [
            # name, entry overrides, ssl settings, want posted, want line
            ("pop3s verified", {"tls": "pop3s", "port": self.dovecot.pop3s_port},
             good_ca, True, None),
            ("starttls verified", {"tls": "starttls", "port": self.dovecot.port},
             good_ca, True, None),
            ("pop3s by host name, capath", {"tls": "pop3s", "host": "localhost",
                                           "port": self.dovecot.pop3s_port},
             {"capath": self.certs.ca_dir}, True, None),
            ("wrong CA", {"tls": "pop3s", "port": self.dovecot.pop3s_port},
             {"cainfo": self.other.ca}, False,
             ("ERROR", "csocket_tls_start(): TLS handshake with 127.0.0.1 failed: "
              "certificate verify failed: unable to get local issuer certificate")),
            ("starttls, wrong CA", {"tls": "starttls", "port": self.dovecot.port},
             {"cainfo": self.other.ca}, False,
             ("ERROR", "csocket_tls_start(): TLS handshake with 127.0.0.1 failed: "
              "certificate verify failed: unable to get local issuer certificate")),
            ("host name mismatch", {"tls": "pop3s", "host": "localhost",
                                    "port": self.tunnel.port},
             {"cainfo": self.other.ca}, False,
             ("ERROR", "csocket_tls_start(): TLS handshake with localhost failed: "
              "certificate verify failed: hostname mismatch")),
            ("verify 0", {"tls": "pop3s", "port": self.dovecot.pop3s_port},
             {"cainfo": self.other.ca, "verify": 0}, True,
             ("WARN", "csocket_tls_start(): certificate checks are off (ssl verify "
              "0): 127.0.0.1 is not authenticated")),
        ]
        for name, overrides, ssl, want_posted, want_line in cases:
            with self.subTest(name):
                self.reset_run()
                token = "tls-" + name.replace(" ", "-").replace(",", "")
                self.dovecot.add_messages("alice", [message(token)])
                entry = {"host": "127.0.0.1", "user": "alice", "password": PASSWORD}
                entry.update(overrides)
                relay = Relay(entry["port"])
                self.addCleanup(relay.stop)
                entry["port"] = relay.port
                run = self.collect(entry, ssl=ssl)
                # A mailbox refused for its certificate was not collected.
                self.assertEqual(run.returncode, 0 if want_posted else 70, run.log)
                posted = [p for p in self.receiver.posts() if token.encode() in p.xml]
                self.assertEqual(len(posted), 1 if want_posted else 0, run.log)
                if want_line:
                    self.assertLogged(run.log, *want_line)
                if want_posted:
                    self.assertTrue(any(t.startswith("csocket_tls_start(): TLS")
                                        for t in texts(run.log, "DEBUG")), run.log)
                else:
                    # Refused before a login: USER and PASS never sent.
                    self.assertNotIn("cpop3_user(): sending user", texts(run.log))
                    self.assertLogged(run.log, "ERROR", "POP3: alice@%s:%d: could not "
                                      "connect: TLS handshake failed: %s" % (
                                          entry["host"], relay.port,
                                          want_line[1].split(" failed: ", 1)[1]))
                    self.assertEqual(self.dovecot.messages("alice"), [message(token)])
                    self.dovecot.drain("alice")
                self.assert_password_hidden(run, relay)
        # Dovecot saw four logins (the cases that posted), each over TLS.
        self.assertTrue(wait_for_log(self.dovecot, "Login: user=<alice>"))
        logins = [line for line in self.dovecot.log().splitlines()
                  if "Login: user=<alice>" in line]
        self.assertEqual(len(logins), 4, self.dovecot.log())
        self.assertTrue(all(", TLS," in line for line in logins), logins)

    def test_pop3s_port_defaults_to_995(self):
        run = self.collect({"host": "127.0.0.1", "tls": "pop3s"}, level="debug")
        self.assertEqual(run.returncode, 0)
        self.assertLogged(run.log, "DEBUG", "POP3: 127.0.0.1:995: tls pop3s")
        self.assertLogged(run.log, "DEBUG", "csocket_set_port(): port set to 995")

    def test_unknown_tls_value_skips_the_entry(self):
        self.dovecot.add_messages("alice", [message("tls-typo")])
        run = self.collect({"host": "127.0.0.1", "port": self.dovecot.port,
                            "user": "alice", "password": PASSWORD, "tls": "ssl"})
        self.assertLogged(run.log, "ERROR", 'POP3: 127.0.0.1: tls value "ssl" is '
                          "none of none, starttls and pop3s, skipping the entry")
        self.assertNotIn("cpop3_connect(): connecting", texts(run.log))
        self.assertEqual(self.receiver.posts(), [])
        self.dovecot.drain("alice")


class ScriptedStlsTest(TlsCase):
    """Servers that will not switch to TLS: the session ends before USER."""

    def test_plain_server_on_a_pop3s_entry(self):
        peer = FakePop3([("USER", b"+OK\r\n")])
        self.addCleanup(peer.stop)
        run = self.collect({"host": "127.0.0.1", "port": peer.port, "user": "alice",
                            "password": PASSWORD, "tls": "pop3s"})
        peer.stop()
        self.assertEqual(run.returncode, 70)
        errors = texts(run.log, "ERROR")
        self.assertTrue(any(t.startswith("csocket_tls_start(): TLS handshake with 127.0.0.1 "
                                         "failed: ") for t in errors), errors)
        # It got the TLS client hello, and never a login.
        self.assertFalse(any(c.startswith(("USER", "PASS")) or PASSWORD in c
                             for c in peer.commands()), peer.commands())
        self.assert_password_hidden(run)

    def test_no_stls_offered_or_refused(self):
        cases = [
            ("not offered", [("CAPA", b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")], ["CAPA"],
             "cpop3_stls(): 127.0.0.1 does not offer STLS, not logging in without TLS"),
            ("no CAPA", [("CAPA", b"-ERR unknown command\r\n")], ["CAPA"],
             "cpop3_stls(): 127.0.0.1 does not offer STLS, not logging in without TLS"),
            ("refused", [("CAPA", b"+OK\r\nSTLS\r\nUSER\r\n.\r\n"),
                         ("STLS", b"-ERR not now\r\n")], ["CAPA", "STLS"],
             "cpop3_stls(): 127.0.0.1 refused STLS, not logging in without TLS"),
        ]
        for name, script, want_commands, want_error in cases:
            with self.subTest(name):
                self.reset_run()
                peer = FakePop3(script)
                self.addCleanup(peer.stop)
                run = self.collect({"host": "127.0.0.1", "port": peer.port,
                                    "user": "alice", "password": PASSWORD,
                                    "tls": "starttls"})
                peer.stop()
                self.assertEqual(run.returncode, 70)
                self.assertLogged(run.log, "ERROR", want_error)
                self.assertTrue(any(t.startswith(f"POP3: alice@127.0.0.1:{peer.port}: could "
                                                 "not connect: ")
                                    for t in texts(run.log, "ERROR")), run.log)
                self.assertEqual(peer.commands(), want_commands)
                self.assert_password_hidden(run)
