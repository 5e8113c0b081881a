"""The receiver extras under a real mail transfer agent: a private Postfix
instance pipes to torvane through a master.cf pipe service written as the
README shows it (/usr/bin/env SENDER=${sender} RECIPIENT=${recipient}
torvane ..., null_sender=), and retries a message that torvane deferred.
"""

import os
import shutil
import smtplib
import tempfile
import unittest

from torvane_e2e import BIN, SYSTEM_LIBCURL, config_xml
from torvane_e2e.delivery import PASSWORD, USER
from torvane_e2e.postfix import Postfix, ensure_user, postfix_available
from torvane_e2e.receiver import Receiver

PIPE_USER = "torvane-e2e"
MESSAGE = (b"From: sender@sender.example\nTo: desk@test.example\n"
           b"Subject: extras through postfix\nMessage-ID: <pfx-{n}@sender.example>\n"
           b"\nHello from the MTA.\n")


@unittest.skipUnless(postfix_available(), "needs root and Postfix (scripts/setup-deps test)")
class PostfixExtrasTest(unittest.TestCase):

    def setUp(self):
        if not os.access(BIN, os.X_OK):
            self.skipTest(f"torvane binary not built: {BIN}")
        uid, gid = ensure_user(PIPE_USER)
        self.base = tempfile.mkdtemp(prefix="torvane-postfix-extras-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        program = os.path.join(self.base, "torvane")
        shutil.copy2(BIN, program)
        os.chmod(program, 0o755)
        self.receiver = Receiver(os.path.join(self.base, "received"))
        self.addCleanup(self.receiver.stop)
        transports, routes, self.configs = {}, {}, {}
        for name in ("envelope", "retry"):
            case_dir = os.path.join(self.base, name)
            spool, logs = os.path.join(case_dir, "spool"), os.path.join(case_dir, "log")
            for directory in (case_dir, spool, logs):
                os.mkdir(directory)
            os.chmod(case_dir, 0o755)
            for directory in (spool, logs):
                os.chown(directory, uid, gid)
                os.chmod(directory, 0o700)
            self.configs[name] = os.path.join(case_dir, "config.xml")
            self.write_config(name, "status=503" if name == "retry" else "")
            os.chown(self.configs[name], 0, gid)
            os.chmod(self.configs[name], 0o640)
            transports[name] = ["/usr/bin/env", "SENDER=${sender}", "RECIPIENT=${recipient}",
                                program, self.configs[name], "warn",
                                os.path.join(logs, "log.txt")]
            routes[f"{name}@test.example"] = name
        self.mta = Postfix(os.path.join(self.base, "postfix"), transports, routes, PIPE_USER,
                           pipe_options="null_sender=")
        self.addCleanup(self.mta.stop)
        self.mta.start()

    def write_config(self, name, query):
        settings = {"libcurl": SYSTEM_LIBCURL, "envelope": 1, "idempotency": 1,
                    "tempfail": 1}
        spool = os.path.join(self.base, name, "spool")
        with open(self.configs[name], "w", encoding="utf-8") as f:
            f.write(config_xml(tmp_dir=spool + "/", global_settings=settings,
                               keys=[{"url": self.receiver.url(query), "user": USER,
                                      "password": PASSWORD}]))

    def torvane_log(self, name):
        path = os.path.join(self.base, name, "log", "log.txt")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError as error:
            return f"(no log: {error})"

    def test_envelope_and_retry(self):
        rcpt = "envelope@test.example"
        self.mta.send(rcpt, MESSAGE.replace(b"{n}", b"1"))
        self.mta.send(rcpt, MESSAGE.replace(b"{n}", b"2"), sender="<>")
        statuses = self.mta.wait_for_status(rcpt, count=2)
        self.assertEqual([s.split()[0] for s in statuses], ["sent", "sent"],
                         f"{statuses}\n{self.torvane_log('envelope')}")
        senders = sorted(p.extras["envelope_from"] for p in self.receiver.posts())
        self.assertEqual(senders, ["", "sender@sender.example"])
        self.assertEqual({p.extras["envelope_to"] for p in self.receiver.posts()}, {rcpt})

        # Deferred by a receiver in trouble, then retried by the MTA once it
        # is well: both posts carry the same key, the second is a duplicate.
        for directory in [p.directory for p in self.receiver.posts()]:
            shutil.rmtree(directory)
        rcpt = "retry@test.example"
        self.mta.send(rcpt, MESSAGE.replace(b"{n}", b"3"))
        self.assertEqual(self.mta.wait_for_status(rcpt)[0].split()[0], "deferred")
        self.write_config("retry", "")
        self.mta.flush()
        self.assertEqual(self.mta.wait_for_status(rcpt, count=2)[1].split()[0], "sent")
        first, second = self.receiver.posts()
        self.assertRegex(first.extras["idempotency_key"], "^[0-9a-f]{64}$")
        self.assertEqual(second.extras["idempotency_key"], first.extras["idempotency_key"])
        self.assertEqual((first.extras["duplicate"], second.extras["duplicate"]), (False, True))
        spool = os.path.join(self.base, "retry", "spool")
        self.assertEqual([n for n in os.listdir(spool) if n.startswith("torvm")], [])


# The README's main.cf lines for mail from other hosts; the SMTP client
# (127.0.0.1) is outside mynetworks, as a sender on the Internet is.
RELAY_MAIN_CF = """\
mynetworks = 192.0.2.0/24
relay_domains = relay.example
relay_recipient_maps = texthash:{config_dir}/transport
torvane_destination_recipient_limit = 1
message_size_limit = 50000000
"""


@unittest.skipUnless(postfix_available(), "needs root and Postfix (scripts/setup-deps test)")
class PostfixRelayTest(unittest.TestCase):

    def test_mail_from_another_host_to_two_intake_addresses(self):
        if not os.access(BIN, os.X_OK):
            self.skipTest(f"torvane binary not built: {BIN}")
        uid, gid = ensure_user(PIPE_USER)
        base = tempfile.mkdtemp(prefix="torvane-postfix-relay-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        program = os.path.join(base, "torvane")
        shutil.copy2(BIN, program)
        os.chmod(program, 0o755)
        receiver = Receiver(os.path.join(base, "received"))
        self.addCleanup(receiver.stop)
        spool, logs = os.path.join(base, "spool"), os.path.join(base, "log")
        for directory in (spool, logs):
            os.mkdir(directory)
            os.chown(directory, uid, gid)
            os.chmod(directory, 0o700)
        config = os.path.join(base, "config.xml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(config_xml(tmp_dir=spool + "/",
                               global_settings={"libcurl": SYSTEM_LIBCURL, "envelope": 1},
                               keys=[{"url": receiver.url(), "user": USER,
                                      "password": PASSWORD}]))
        os.chown(config, 0, gid)
        os.chmod(config, 0o640)
        argv = ["/usr/bin/env", "SENDER=${sender}", "RECIPIENT=${recipient}", program, config,
                "warn", os.path.join(logs, "log.txt")]
        intake = ["intake@relay.example", "desk@relay.example"]
        mta = Postfix(os.path.join(base, "postfix"), {"torvane": argv},
                      {rcpt: "torvane" for rcpt in intake}, PIPE_USER,
                      pipe_options="flags=q null_sender=", main_extra=RELAY_MAIN_CF)
        self.addCleanup(mta.stop)
        mta.start()

        # A 12 MB message, over Postfix's default limit of 10240000 bytes,
        # to both addresses and to one the transport file does not name.
        body = b"x" * 998 + b"\r\n"
        message = (b"From: someone@outside.example\r\nTo: intake@relay.example\r\n"
                   b"Subject: from outside\r\n\r\n" + body * 12000)
        with smtplib.SMTP("127.0.0.1", mta.port, timeout=60) as smtp:
            smtp.ehlo("outside.example")
            self.assertEqual(smtp.mail("someone@outside.example")[0], 250)
            self.assertEqual(smtp.rcpt("nobody@relay.example")[0], 550)
            for rcpt in intake:
                self.assertEqual(smtp.rcpt(rcpt)[0], 250)
            self.assertEqual(smtp.data(message)[0], 250)
        for rcpt in intake:
            status = mta.wait_for_status(rcpt)[0]
            self.assertTrue(status.startswith("sent"), status)
        # One run and one post for each recipient, each with its own envelope.
        posts = receiver.posts()
        self.assertEqual(sorted(p.extras["envelope_to"] for p in posts), sorted(intake))
        self.assertEqual({p.extras["envelope_from"] for p in posts}, {"someone@outside.example"})
        self.assertTrue(all(sum(u.size for u in p.uploads) >= len(body) * 12000 for p in posts))


if __name__ == "__main__":
    unittest.main()
