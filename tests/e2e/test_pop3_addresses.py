"""POP3 mode reaches a mailbox host by every address its name has: a real
Dovecot listening on ::1 only, named by the literal address, by a name with
an IPv6 address only, and by a name whose first address (127.0.0.1) refuses
and whose second (::1) accepts.

The names come from a hosts file of the test's own, read by the system's
resolver through nss_wrapper (Debian's libnss-wrapper: LD_PRELOAD with
NSS_WRAPPER_HOSTS), so neither /etc/hosts nor a DNS server is touched; the
name tests skip when the library is not installed."""

import ctypes.util
import os
import socket
import unittest

from torvane_e2e import SYSTEM_LIBCURL
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot

PASSWORD = "pop-Ad6-secret-Qx4"


def _nss_wrapper():
    """The path of libnss_wrapper.so, or None."""
    for directory in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/i386-linux-gnu",
                      "/usr/lib64", "/usr/lib"):
        path = os.path.join(directory, "libnss_wrapper.so")
        if os.path.exists(path):
            return path
    return ctypes.util.find_library("nss_wrapper")


def _problems(run):
    return [line for line in run.log if line.level in ("FATAL", "ERROR", "WARN")]


def _ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class AddressTest(DeliveryCase):

    def setUp(self):
        if not _ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        super().setUp()
        self.dovecot = Dovecot({"alice": PASSWORD}, address="::1")
        self.addCleanup(self.dovecot.stop)

    def collect(self, host, hosts=None):
        """One POP3 run against the mailbox at `host`; with `hosts` (lines of
        a hosts file) the resolver reads those names from it."""
        self.dovecot.add_messages("alice", [
            b"From: a@example.org\r\nSubject: via " + host.encode() +
            b"\r\n\r\nbody\r\n"])
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10},
            pop3=[{"host": host, "port": self.dovecot.port, "user": "alice",
                   "password": PASSWORD}],
            keys=[self.entry()])
        env = None
        if hosts is not None:
            library = _nss_wrapper()
            if library is None:
                self.skipTest("libnss-wrapper is not installed")
            hosts_file = self.path("hosts")
            with open(hosts_file, "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in hosts))
            env = dict(os.environ, LD_PRELOAD=library, NSS_WRAPPER_HOSTS=hosts_file)
        return self.run_torvane(config, level="trace", env=env)

    def assert_collected(self, run, host, count=1):
        self.assertEqual(run.returncode, 0, _problems(run))
        posts = self.receiver.posts()
        self.assertEqual(len(posts), count)
        self.assertIn(b"via " + host.encode(), posts[-1].xml)
        self.assertEqual(self.dovecot.messages("alice"), [])  # deleted after the post

    def test_literal_ipv6_address(self):
        run = self.collect("::1")
        self.assert_collected(run, "::1")
        self.assertLogged(run.log, "TRACE", "csocket_resolve(): address 1 of ::1: ::1")

    def test_names_of_the_hosts_file(self):
        port = self.dovecot.port
        cases = [
            # (name, hosts file lines, address lines the log must show,
            #  WARN line of an address that gave way, or None)
            ("six.test", ["::1 six.test"], ["address 1 of six.test: ::1"], None),
            ("both.test", ["127.0.0.1 both.test", "::1 both.test"],
             ["address 1 of both.test: 127.0.0.1", "address 2 of both.test: ::1"],
             f"csocket_connect()::connect() 127.0.0.1 port {port}, trying the next "
             "address: Connection refused"),
        ]
        for count, (name, hosts, addresses, gave_way) in enumerate(cases, 1):
            with self.subTest(name):
                run = self.collect(name, hosts)
                self.assert_collected(run, name, count)
                for text in addresses:
                    self.assertLogged(run.log, "TRACE", "csocket_resolve(): " + text)
                warnings = [line.text for line in run.log if line.level == "WARN"]
                self.assertEqual(warnings, [gave_way] if gave_way else [])

    def test_a_name_without_an_address_is_skipped(self):
        # The system's resolver itself (nss_wrapper hands names it does not
        # know to the C library in a way the sanitizer builds refuse).
        run = self.collect("no-such-host.invalid")
        self.assertEqual(self.receiver.posts(), [])
        self.assertTrue(any(line.level == "ERROR" and line.text.startswith(
            "csocket_resolve()::getaddrinfo(no-such-host.invalid): ") for line in run.log),
            _problems(run))
        self.assertEqual(len(self.dovecot.messages("alice")), 1)


if __name__ == "__main__":
    unittest.main()
