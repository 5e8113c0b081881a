"""The receiver extras under a real mail transfer agent: a private Postfix
instance pipes to torvane through a master.cf pipe service written as the
README shows it (/usr/bin/env SENDER=${sender} RECIPIENT=${recipient}
torvane ..., null_sender=), and retries a message that torvane deferred.
"""

import os
import shutil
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


if __name__ == "__main__":
    unittest.main()
