"""torvane started with some of its standard streams closed (a cron job with
`<&-`, a daemon manager): descriptors 0, 1 and 2 must never become one of
the program's own files or sockets."""

import os
import re
import shutil
import unittest

from torvane_e2e import SYSTEM_LIBCURL
from torvane_e2e.delivery import SIMPLE_MESSAGE, DeliveryCase
from torvane_e2e.dovecot import Dovecot

MAILBOX_PASSWORD = "pop-Dz40-secret-Hw5"
BODY = b"line one\r\nline two\r\n"


def closing(redirections):
    """A wrapper for run_torvane that starts the program with the given
    shell redirections (e.g. "0<&-" closes standard input)."""
    # sh -c SCRIPT PROGRAM ARGS...: $0 is the program.
    return ["sh", "-c", f'exec "$0" "$@" {redirections}']


def traced(trace_path, wrapper):
    # LeakSanitizer cannot run under ptrace; the sanitizer build's leak
    # checks run in every other test.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                     "detect_leaks=0"]))
    return ["env", f"ASAN_OPTIONS={options}", "strace", "-f", "-qq",
            "-o", trace_path, "-e", "trace=socket,close"] + wrapper


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class ClosedStandardStreamsTest(DeliveryCase):
    """POP3 mode, where the socket is made early: it never takes a standard
    stream's descriptor, so it is closed after QUIT like any other and no
    log line falling back to standard error is sent to the server."""

    def setUp(self):
        super().setUp()
        self.dovecot = Dovecot({"alice": MAILBOX_PASSWORD})
        self.addCleanup(self.dovecot.stop)

    def test_pop3_socket_is_never_a_standard_stream(self):
        # (name, redirections, log file): with the log on standard error,
        # no log file takes the lowest free descriptor first.
        no_log = "/no/such/dir/log"
        cases = [
            ("stdin closed, log on stderr", "0<&-", no_log),
            ("stdin closed, log file", "0<&-", None),
            ("stdin and stdout closed", "0<&- 1>&-", None),
            ("stderr closed, log on stderr", "2>&-", no_log),
            ("all three closed", "0<&- 1>&- 2>&-", no_log),
        ]
        for name, redirections, log in cases:
            with self.subTest(name):
                self.reset_run()
                self.dovecot.add_messages("alice", [SIMPLE_MESSAGE])
                config = self.write_config(
                    global_settings={"libcurl": SYSTEM_LIBCURL,
                                     "pop3_timeout": 10},
                    pop3=[{"host": "127.0.0.1", "port": self.dovecot.port,
                           "user": "alice", "password": MAILBOX_PASSWORD}],
                    keys=[self.entry()])
                trace = self.path("trace.txt")
                run = self.run_torvane(
                    config, log=log or self.log_path,
                    wrapper=traced(trace, closing(redirections)))
                self.assertEqual(run.returncode, 0, run.stderr)
                posts = self.receiver.posts()
                self.assertEqual(len(posts), 1)
                self.assertEqual([u.data for u in posts[0].uploads], [BODY])
                self.assertEqual(self.dovecot.messages("alice"), [])
                with open(trace, encoding="utf-8") as f:
                    calls = [" ".join(line.split()[1:]) for line in f]
                # The POP3 socket is the first TCP socket; libcurl makes its
                # own later.
                sockets = [int(m.group(1)) for m in (
                    re.match(r"socket\(AF_INET, SOCK_STREAM.*= (\d+)$", c)
                    for c in calls) if m]
                self.assertTrue(sockets, calls)
                fd = sockets[0]
                self.assertGreater(fd, 2, "the socket took a standard "
                                   "stream's descriptor")
                made = calls.index(next(c for c in calls
                                        if c.startswith("socket(AF_INET")))
                self.assertIn(f"close({fd}) = 0", calls[made:],
                              f"socket {fd} never closed")


if __name__ == "__main__":
    unittest.main()
