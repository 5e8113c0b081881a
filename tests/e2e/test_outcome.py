"""What a pipe run says and does when it ends: the MARK line per message,
the exit status with and without tempfail, the HTTP deadlines, stop
signals, cut messages and old part files. The receiver is PHP's built-in
server running the test receiver; scripted listeners stand in only for
what a real server does not do (accept and never answer, read slowly).
"""

import base64
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from torvane_e2e import BIN, read_log, texts
from torvane_e2e.delivery import SIMPLE_MESSAGE, DeliveryCase
from torvane_e2e.receiver import ClosedPort
from torvane_e2e.relay import Relay

MESSAGE_WITH_ID = (b"From: a@example.org\r\nMessage-ID: <m1@example.org>\r\n"
                   b"Subject: hello\r\n\r\nline one\r\n")
MULTIPART = (b"From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
             b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
             b"--b1\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n"
             b"--b1\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n")
CLOSED = MULTIPART + b"--b1--\r\n"
LOG_LINE = re.compile(rb"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d \d+\] "
                      rb"(MARK |FATAL|ERROR|WARN |DEBUG|TRACE) [^\x00-\x1f\x7f]*$")


def mark_lines(log):
    return [l.text for l in log if l.level == "MARK"
            and l.text.startswith("Message ")]


class Listener:
    """A scripted HTTP peer on 127.0.0.1: `serve(conn)` runs for each
    connection in a thread. Stopped with stop()."""

    def __init__(self, serve, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                 receive_buffer)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self.serve(conn, self.stopping)
                except OSError:
                    pass

    def stop(self):
        self.stopping.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes a blocked accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)


def never_answer(conn, stopping):
    while not stopping.wait(0.1):
        conn.settimeout(0.05)
        try:
            if conn.recv(65536) == b"":
                return
        except socket.timeout:
            pass


def read_slowly(conn, stopping):
    """Reads the whole request at most 64 KiB every 20 ms, then accepts it."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    got = len(body)
    while got < length and not stopping.is_set():
        chunk = conn.recv(min(65536, length - got))
        if not chunk:
            return
        got += len(chunk)
        time.sleep(0.02)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                 b"Connection: close\r\n\r\n")


class MarkLineTest(DeliveryCase):

    def test_one_line_names_the_message_and_every_entry(self):
        # One entry accepts, one refuses with a multi-line reply carrying
        # an ESC and a quote, one needs a person (no parser element), and a
        # URL with credentials shows without them.
        refusal = "line1%0D%0Aline2%1B[31m%22q"
        url = self.receiver.url()
        keys = [self.entry(),
                self.entry(f"reply={refusal}",
                           url=url.replace("http://", "http://bob:pw@") +
                           f"?reply={refusal}"),
                None]
        result = self.deliver(MESSAGE_WITH_ID, keys, level="warn")
        self.assertEqual(result.returncode, 70)
        (line,) = mark_lines(result.log)
        self.assertRegex(line, (
            r"^Message (torvmail_\w{6}): <m1@example\.org> "
            + str(len(MESSAGE_WITH_ID)) + r" bytes; "
            + re.escape(url) + r" accepted \d+\.\d\d s; "
            + re.escape(f"{url}?reply={refusal}") + r' refused "line1" '
            r"\d+\.\d\d s; - skipped \(no parser element\); exit 70$"))
        name = re.match(r"Message (\S+):", line).group(1)
        self.assertEqual(self.stored_messages(), [name])  # kept, as it says
        # The reply reaches the log escaped, on one line.
        self.assertIn(("FATAL", 'PHP: line1\\r\\nline2\\x1b[31m"q'),
                      result.log)
        with open(self.log_path, "rb") as f:
            for raw in f.read().splitlines():
                self.assertRegex(raw, LOG_LINE)
        with open(self.log_path, encoding="utf-8") as f:
            self.assertNotIn("bob:pw", f.read())

    def test_message_without_id_and_cut_message(self):
        # A 300,000-byte attachment cut off two thirds of the way: its
        # prefix arrives as the part file, and the field cut tells the
        # receiver that the file is not whole.
        attachment = base64.encodebytes(bytes(range(256)) * 1172)
        cut_attachment = (
            MULTIPART + b"--b1\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" +
            attachment[:len(attachment) * 2 // 3].replace(b"\n", b"\r\n"))
        cases = [
            ("no Message-ID, closed multipart", CLOSED, r"- \d+ bytes; ", 0),
            ("cut in its multipart body", MULTIPART, r"- \d+ bytes cut; ", 1),
            ("cut in an attachment", cut_attachment, r"- \d+ bytes cut; ", 1),
        ]
        for name, message, want, warnings in cases:
            with self.subTest(name):
                self.reset_run()
                result = self.deliver(message, [self.entry()], level="warn")
                self.assertEqual(result.returncode, 0, result.log)
                (line,) = mark_lines(result.log)
                self.assertRegex(line, r"^Message torvmail_\w{6}: " + want +
                                 r".* accepted .*; exit 0$")
                cut = [t for t in texts(result.log, "WARN")
                       if "ends inside its multipart body" in t]
                self.assertEqual(len(cut), warnings, result.log)
                (post,) = self.receiver.posts()  # posted all the same
                self.assertIsNone(post.problem)
                self.assertEqual(post.extras["cut"], "1" if warnings else None)
                self.assertEqual("cut" in post.field_names, bool(warnings))


class TempfailTest(DeliveryCase):
    """Exit status and stored copy by the kind of failure."""

    def test_status_by_failure_and_setting(self):
        closed = ClosedPort()
        self.addCleanup(closed.release)
        down = f"http://127.0.0.1:{closed.port}/"
        # (name, entry url or query, tempfail, want status, want kept,
        #  want verdict in the MARK line)
        cases = [
            ("receiver down, on", down, 1, 75, False, r"failed \(.+\)"),
            ("receiver down, off", down, 0, 70, True, r"failed \(.+\)"),
            ("HTTP 500, on", "status=500", 1, 75, False,
             r"failed \(HTTP 500\)"),
            ("HTTP 503 with a text, on", "status=503&reply=busy", 1, 75,
             False, r"failed \(HTTP 503\)"),
            ("HTTP 429, on", "status=429", 1, 75, False,
             r"failed \(HTTP 429\)"),
            ("HTTP 404, on", "status=404", 1, 70, True,
             r"failed \(HTTP 404\)"),
            ("reply text, on", "reply=no%20such%20user", 1, 70, True,
             r'refused "no such user"'),
            ("reply text, off", "reply=no%20such%20user", 0, 70, True,
             r'refused "no such user"'),
            ("accepted, on", "", 1, 0, False, r"accepted"),
        ]
        for name, target, tempfail, want_status, want_kept, verdict in cases:
            with self.subTest(name):
                self.reset_run()
                entry = (self.entry(url=target) if target.startswith("http")
                         else self.entry(target))
                result = self.deliver(SIMPLE_MESSAGE, [entry], level="warn",
                                      global_settings={"tempfail": tempfail})
                self.assertEqual(result.returncode, want_status, result.log)
                self.assertEqual(len(self.stored_messages()),
                                 1 if want_kept else 0)
                self.assertPartFilesRemoved()
                (line,) = mark_lines(result.log)
                self.assertRegex(line, r" " + verdict +
                                 rf" \d+\.\d\d s; exit {want_status}$")
                removed = [t for t in texts(result.log, "WARN")
                           if t.startswith("DL: Removed the stored copy")]
                self.assertEqual(len(removed), 1 if want_status == 75 else 0)

    def test_missing_http_library(self):
        for tempfail, want_status, want_kept in [(1, 75, 0), (0, 70, 1)]:
            with self.subTest(tempfail=tempfail):
                self.reset_run()
                result = self.deliver(SIMPLE_MESSAGE, [self.entry()],
                                      level="warn",
                                      global_settings={"libcurl": "libc.so",
                                                       "tempfail": tempfail})
                self.assertEqual(result.returncode, want_status, result.log)
                self.assertEqual(len(self.stored_messages()), want_kept)
                (line,) = mark_lines(result.log)
                self.assertTrue(line.endswith(
                    f"skipped (no HTTP library); exit {want_status}"), line)


class DeadlineTest(DeliveryCase):

    def listener(self, serve, **kwargs):
        peer = Listener(serve, **kwargs)
        self.addCleanup(peer.stop)
        return f"http://127.0.0.1:{peer.port}/"

    def test_receiver_that_never_answers_is_given_up(self):
        url = self.listener(never_answer)
        started = time.monotonic()
        result = self.deliver(SIMPLE_MESSAGE, [self.entry(url=url)],
                              level="warn",
                              global_settings={"tempfail": 1,
                                               "http_stall_timeout": 1})
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 75, result.log)
        # libcurl averages the speed over about five seconds.
        self.assertLess(elapsed, 15)
        (error,) = [t for t in texts(result.log, "ERROR")
                    if t.startswith(f"cURL: Posting to {url} failed: ")]
        self.assertIn("Operation too slow", error)
        self.assertPartFilesRemoved()
        self.assertEqual(self.stored_messages(), [])

    def test_slow_but_steady_upload_is_not_cut(self):
        # About 4 MB read in pieces: the upload lasts longer than the stall
        # time-out, and a limit on the whole transfer would cut it. (The
        # library counts what it hands to the socket; on loopback the kernel
        # buffers about 1.3 MB of it, which the reader takes well within the
        # library's five-second speed window.)
        url = self.listener(read_slowly)
        body = b"".join(b"%07d " % i + b"x" * 70 + b"\r\n"
                        for i in range(50000))
        message = b"Subject: big\r\n\r\n" + body
        started = time.monotonic()
        result = self.deliver(message, [self.entry(url=url)], level="warn",
                              global_settings={"http_stall_timeout": 1})
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.log)
        # Longer than the stall time-out, and never shorter than that: the
        # reader sleeps 20 ms per 64 KiB at most, 1.2 s for the whole body.
        self.assertGreater(elapsed, 1.0)
        self.assertRegex(mark_lines(result.log)[0], r" accepted \d+\.\d\d s; exit 0$")


class StopSignalTest(DeliveryCase):
    # A reply that is slow in coming must not hold up the next case's post.
    receiver_env = {"PHP_CLI_SERVER_WORKERS": "4"}

    def start_run(self, tempfail, level, query="", settings=None, url=None):
        # A fresh run with its standard input left open, for the test to
        # feed and then stop; killed at clean-up if it is still running.
        self.reset_run()
        global_settings = {"libcurl": "libcurl.so.4", "tempfail": tempfail}
        global_settings.update(settings or {})
        config = self.write_config(
            global_settings=global_settings,
            keys=[self.entry(query) if url is None else self.entry(url=url)])
        process = subprocess.Popen(
            [BIN, config, level, self.log_path],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd=self.tmp)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def wait_for_post(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not any(
                l.text == "Posting via cURL" for l in read_log(self.log_path)):
            time.sleep(0.005)
        self.assertTrue(self.part_files(), "no post under way")

    def test_sigterm_once_the_request_is_sent(self):
        # The request is small, so it is sent whole at once; the receiver
        # takes its time to answer. A stop then waits for the reply, at most
        # the stall time-out (2 s here), and the run ends as the reply says.
        # (name, receiver delay, tempfail, want status, want kept, verdict)
        cases = [
            ("reply within the wait", 1000, 1, 0, 0, r"accepted"),
            ("reply within the wait, tempfail off", 1000, 0, 0, 0,
             r"accepted"),
            ("no reply within the wait", 20000, 1, 75, 0,
             r"failed \(stopped by SIGTERM, no reply in 2 s\)"),
            ("no reply within the wait, tempfail off", 20000, 0, 70, 1,
             r"failed \(stopped by SIGTERM, no reply in 2 s\)"),
        ]
        for name, delay, tempfail, want_status, want_kept, verdict in cases:
            with self.subTest(name):
                process = self.start_run(tempfail, "debug",
                                         f"delay_ms={delay}",
                                         {"http_stall_timeout": 2})
                process.stdin.write(CLOSED)
                process.stdin.close()
                self.wait_for_post()
                time.sleep(0.3)
                started = time.monotonic()
                os.kill(process.pid, signal.SIGTERM)
                self.assertEqual(process.wait(timeout=15), want_status)
                self.assertLess(time.monotonic() - started, 6)
                log = read_log(self.log_path)
                (line,) = mark_lines(log)
                self.assertRegex(line, " " + verdict +
                                 rf" \d+\.\d\d s; exit {want_status}$")
                if want_status == 0:
                    self.assertIn(("WARN", "Stopped by SIGTERM once the email "
                                           "was delivered"), log)
                    self.assertNoUnexpectedErrors(log)
                else:
                    self.assertIn(("FATAL", "Stopped by SIGTERM: the run ends "
                                            "without finishing its work"), log)
                self.assertEqual(log[-1], ("MARK", "Shutting Down"))
                self.assertPartFilesRemoved()
                self.assertEqual(len(self.stored_messages()), want_kept)
                # The receiver has it in every case: only a retry after a
                # reply that never came can bring it twice.
                self.assertEqual(len(self.receiver.posts()), 1)

    def test_sigterm_during_the_upload(self):
        # A receiver that reads a 4 MB request slowly: the stop comes while
        # the request is still being sent and ends the post at once.
        peer = Listener(read_slowly)
        self.addCleanup(peer.stop)
        body = b"".join(b"%07d " % i + b"x" * 70 + b"\r\n"
                        for i in range(50000))
        for tempfail, want_status, want_kept in [(1, 75, 0), (0, 70, 1)]:
            with self.subTest(tempfail=tempfail):
                process = self.start_run(
                    tempfail, "debug", url=f"http://127.0.0.1:{peer.port}/")
                process.stdin.write(b"Subject: big\r\n\r\n" + body)
                process.stdin.close()
                self.wait_for_post()
                time.sleep(0.2)
                started = time.monotonic()
                os.kill(process.pid, signal.SIGTERM)
                self.assertEqual(process.wait(timeout=10), want_status)
                self.assertLess(time.monotonic() - started, 1.5)
                log = read_log(self.log_path)
                self.assertIn(("FATAL", "Stopped by SIGTERM: the run ends "
                                        "without finishing its work"), log)
                (line,) = mark_lines(log)
                self.assertRegex(line, r" failed \(stopped by SIGTERM\) "
                                 rf"\d+\.\d\d s; exit {want_status}$")
                self.assertPartFilesRemoved()
                self.assertEqual(len(self.stored_messages()), want_kept)

    def test_sigterm_during_intake(self):
        # The writer stalls mid-message: the copy is incomplete, so it is
        # removed whatever tempfail says, and the status tells the MTA.
        for tempfail, want_status in [(1, 75), (0, 70)]:
            with self.subTest(tempfail=tempfail):
                process = self.start_run(tempfail, "warn")
                process.stdin.write(MULTIPART)
                process.stdin.flush()
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not (
                        self.stored_messages() and os.path.getsize(
                            os.path.join(self.spool, self.stored_messages()[0]))):
                    time.sleep(0.02)
                os.kill(process.pid, signal.SIGTERM)
                self.assertEqual(process.wait(timeout=10), want_status)
                process.stdin.close()
                log = read_log(self.log_path)
                self.assertIn(("FATAL", "Stopped by SIGTERM: the run ends "
                                        "without finishing its work"), log)
                (error,) = texts(log, "ERROR")
                self.assertRegex(error, r"^Intake stopped by SIGTERM; removed "
                                 r"the partial copy .*/torvmail_\w{6} \(\d+ bytes\)$")
                self.assertEqual(mark_lines(log),
                                 [f"Message -: - 0 bytes; exit {want_status}"])
                self.assertEqual(os.listdir(self.spool), ["torvane-kept-since"])
                self.assertEqual(self.receiver.posts(), [])


class StopSignalTrialsTest(DeliveryCase):
    """SIGTERM at random moments of the post of a 6 MB attachment, sent over
    a link of 8 MB/s (a relay in front of the receiver; the kernel takes the
    first 4 MB at once) to a receiver that
    answers 300 ms after it has stored the post: whatever the moment, the
    message is neither posted and then handed back to the mail transfer
    agent (75) or kept for a re-import, nor lost."""

    receiver_env = {"PHP_CLI_SERVER_WORKERS": "2"}
    TRIALS = 40

    def test_no_duplicate_and_no_loss(self):
        relay = Relay(self.receiver.port, rate=8000000)
        self.addCleanup(relay.stop)
        rng = random.Random(20270103)
        attachment = base64.encodebytes(rng.randbytes(6000000))
        message = (b"From: a@example.org\r\nSubject: trial\r\n"
                   b"Content-Type: application/octet-stream\r\n"
                   b"Content-Transfer-Encoding: base64\r\n\r\n" +
                   attachment.replace(b"\n", b"\r\n"))
        config = self.write_config(
            global_settings={"libcurl": "libcurl.so.4", "tempfail": 1,
                             "http_stall_timeout": 10},
            keys=[self.entry(url=self.receiver.url("delay_ms=300",
                                                   port=relay.port))])
        tally = {"posted once": 0, "posted twice": 0, "lost": 0,
                 "handed back unposted": 0, "stopped in the upload": 0,
                 "stopped awaiting the reply": 0}
        for trial in range(self.TRIALS):
            with self.subTest(trial=trial):
                self.reset_run()
                process = subprocess.Popen(
                    [BIN, config, "debug", self.log_path],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, cwd=self.tmp)
                self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                process.stdin.write(message)
                process.stdin.close()
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline and not any(
                        l.text == "Posting via cURL"
                        for l in read_log(self.log_path)):
                    time.sleep(0.002)
                # From the start of the post (the upload lasts about a
                # quarter of a second, the link a half) to past the reply.
                time.sleep(rng.uniform(0, 1.2))
                os.kill(process.pid, signal.SIGTERM)
                status = process.wait(timeout=30)
                time.sleep(0.1)  # a receiver that got it all has stored it
                log = texts(read_log(self.log_path))
                posted = len(self.receiver.posts())
                kept = len(self.stored_messages())
                uploaded = "CURL: We are completely uploaded and fine" in log
                if not uploaded:
                    tally["stopped in the upload"] += 1
                elif any(t.startswith("cURL: Stopped by SIGTERM after the "
                                      "request was sent whole") for t in log):
                    tally["stopped awaiting the reply"] += 1
                handed_back = status == 75 or kept > 0
                if posted and handed_back:
                    tally["posted twice"] += 1
                elif posted:
                    tally["posted once"] += 1
                elif handed_back:
                    tally["handed back unposted"] += 1
                else:
                    tally["lost"] += 1
                self.assertLessEqual(posted, 1)
                self.assertIn(status, (0, 75), log)
                self.assertEqual(kept, 0)
                self.assertFalse(posted and status == 75, log)
                self.assertFalse(not posted and status == 0, log)
                self.assertPartFilesRemoved()
        print(f"\n{self.TRIALS} trials: " +
              ", ".join(f"{k} {v}" for k, v in tally.items()))
        # The moments did fall on both sides of the last byte sent.
        self.assertGreater(tally["stopped in the upload"], 0, tally)
        self.assertGreater(tally["stopped awaiting the reply"], 0, tally)


class PartFileSweepTest(DeliveryCase):

    def test_part_files_older_than_a_day_are_removed(self):
        old = [self.path("spool", f"torvmime_old{n:03d}") for n in range(3)]
        young = self.path("spool", "torvmime_young1")
        other = self.path("spool", "notours_old")
        for path in old + [young, other]:
            with open(path, "wb") as f:
                f.write(b"x")
        two_days_ago = time.time() - 2 * 86400
        for path in old + [other]:
            os.utime(path, (two_days_ago, two_days_ago))
        result = self.deliver(SIMPLE_MESSAGE, [self.entry()], level="warn")
        self.assertEqual(result.returncode, 0, result.log)
        self.assertIn(("WARN", f"DL: Removed 3 part files older than a day "
                               f"from {self.spool}/"), result.log)
        self.assertEqual(sorted(os.listdir(self.spool)),
                         ["notours_old", "torvane-kept-since", "torvmime_young1"])


if __name__ == "__main__":
    unittest.main()
