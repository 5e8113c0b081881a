"""The posts of a collection run to one parser URL share one connection when
the receiver keeps it open, each URL its own; a receiver that closes a kept
connection (as a keep-alive time-out does) gets every message once all the
same, and a request that got no reply is not taken as delivered."""

import http.server
import os
import re
import threading
import unittest

from torvane_e2e import texts
from test_pop3 import Pop3Case, message


class KeepAliveReceiver:
    """An HTTP/1.1 receiver on 127.0.0.1 that answers every post with an
    empty 200 and records the connection (client port) each post came on.
    close_after: close the connection after every reply, with no
    Connection header that says so. drop: tokens whose posts are read whole
    and answered by closing the connection without a reply."""

    def __init__(self, close_after=False, drop=()):
        self.posts = []  # (client port, subject token)
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                subject = re.search(rb"<subject>\s*(.*?)\s*</subject>", body, re.S)
                token = subject.group(1).decode() if subject else "-"
                receiver.posts.append((self.client_address[1], token))
                if token in drop:
                    self.close_connection = True
                    return
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                if close_after:
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/intake"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def connections(self):
        return {port for port, _ in self.posts}

    def tokens(self):
        return [token for _, token in self.posts]


class HttpReuseTest(Pop3Case):

    def receiver_for(self, **kwargs):
        receiver = KeepAliveReceiver(**kwargs)
        self.addCleanup(receiver.stop)
        return receiver

    def key(self, receiver):
        return {"url": receiver.url, "user": "u", "password": "p"}

    def test_one_connection_per_url(self):
        first, second = self.receiver_for(), self.receiver_for()
        tokens = [f"reuse-{i}" for i in range(6)]
        self.fill("alice", tokens)
        run = self.collect([self.mailbox()], keys=[self.key(first), self.key(second)])
        self.assertEqual(run.returncode, 0, run.log)
        for receiver in (first, second):
            self.assertEqual(receiver.tokens(), tokens)
            self.assertEqual(len(receiver.connections()), 1, receiver.posts)
        self.assertEqual(self.stored_messages(), [])

    def test_closed_connection_is_reconnected_not_posted_twice(self):
        receiver = self.receiver_for(close_after=True)
        tokens = [f"closed-{i}" for i in range(5)]
        self.fill("alice", tokens)
        run = self.collect([self.mailbox()], keys=[self.key(receiver)])
        self.assertEqual(run.returncode, 0, run.log)
        left = self.dovecot.messages("alice")
        self.assertEqual(receiver.tokens(), tokens,
                         f"left on the server: {len(left)}; kept: "
                         f"{self.stored_messages()}\n{run.log}")
        self.assertEqual(len(receiver.connections()), len(tokens))
        self.assertEqual(self.dovecot.messages("alice"), [])

    def test_request_without_reply_is_not_delivered(self):
        receiver = self.receiver_for(drop={"dropped"})
        self.fill("alice", ["before", "dropped", "after"])
        run = self.collect([self.mailbox()], keys=[self.key(receiver)])
        self.assertEqual(run.returncode, 0, run.log)  # the last message was delivered
        self.assertEqual([t for t in receiver.tokens() if t != "dropped"], ["before", "after"])
        marks = [t for t in texts(run.log, "MARK") if t.startswith("Message ")]
        self.assertEqual(len(marks), 3, run.log)
        self.assertRegex(marks[1], r"failed \(.*\).*; kept$")
        self.assertRegex(marks[2], r"accepted .*; removed$")
        # The one not delivered stays stored (off the server, offered again).
        self.assertEqual(len(self.stored_messages()), 1)
        with open(os.path.join(self.spool, self.stored_messages()[0]), "rb") as f:
            self.assertEqual(f.read(), message("dropped"))


if __name__ == "__main__":
    unittest.main()
