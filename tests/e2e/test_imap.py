"""IMAP collection against a real Dovecot (imapd with IMAPS and STARTTLS
and a test CA) and a real receiver: what each on_success and on_failure
does, a receiver that is down and then up, a folder recreated under a new
UIDVALIDITY, kill -9 at random moments, connections cut during FETCH and
around MOVE, and the long-running mode: IDLE push, renewal, reconnection
after Dovecot restarts, SIGTERM and SIGHUP while idling."""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
from xml.sax.saxutils import quoteattr

from torvane_e2e import BIN, SYSTEM_LIBCURL, read_log
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot, wait_for_log
from torvane_e2e.relay import Relay
from torvane_e2e.tls import make_certificates

PASSWORD = "imap-Vb52-secret-Qm3"


def message(token, size=0):
    body = b"body of " + token.encode() + b"\r\n"
    if size:
        body += (b"x" * 76 + b"\r\n") * (size // 78)
    return (b"From: a@example.org\r\nTo: b@example.org\r\nMessage-ID: <" +
            token.encode() + b"@example.org>\r\nSubject: " + token.encode() +
            b"\r\n\r\n" + body)


def imap_entry(**values):
    body = "".join(f"    <{k} value={quoteattr(str(v))} />\n"
                   for k, v in values.items() if v is not None)
    return f"  <imap>\n{body}  </imap>\n"


class ImapCase(DeliveryCase):
    """One Dovecot with IMAP, IMAPS and a test CA for the class; a user per
    test so that cases do not see each other's mail."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = tempfile.mkdtemp(prefix="torvane-imap-pki-")
        cls.certs = make_certificates(os.path.join(cls.pki, "ca"),
                                      names="DNS:localhost,IP:127.0.0.1")
        cls.users = {f"u{i}": PASSWORD for i in range(40)}
        cls.dovecot = Dovecot(cls.users, certs=cls.certs, imap=True)
        cls.next_user = 0

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        cls = type(self)
        self.user = f"u{cls.next_user}"
        cls.next_user += 1

    def entry(self, query="", **overrides):
        return super().entry(query, **overrides)

    def config(self, keys=None, level_settings=None, **imap):
        values = {"host": "127.0.0.1", "port": self.dovecot.imaps_port,
                  "tls": "imaps", "user": self.user, "password": PASSWORD}
        values.update(imap)
        settings = {"libcurl": SYSTEM_LIBCURL, "imap_timeout": 10}
        settings.update(level_settings or {})
        return self.write_config(global_settings=settings,
                                 ssl={"cainfo": self.certs.ca},
                                 keys=keys or [self.entry()],
                                 extra=imap_entry(**values))

    def collect(self, config, **kwargs):
        return self.run_torvane(config, level="debug", **kwargs)

    def add(self, *tokens, folder=None, size=0):
        if folder is None:
            self.dovecot.add_messages(self.user, [message(t, size) for t in tokens])
            return
        # A folder of the maildir (created here when missing).
        base = os.path.join(self.dovecot.base, "mail", self.user, "." + folder)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        for token in tokens:
            name = f"{time.time_ns()}.M1P1.{token}"
            with open(os.path.join(base, "new", name), "wb") as f:
                f.write(message(token, size))
        self.dovecot._chown_mail()

    def folder(self, name=None):
        return self.dovecot.messages(self.user, name)

    def posted_tokens(self):
        found = []
        for post in self.receiver.posts():
            m = re.search(rb"<subject>([^<]*)</subject>", post.xml)
            found.append(m.group(1).decode().strip() if m else None)
        return found

    def flags(self, name=None):
        """The maildir flags of the folder's messages (in cur/)."""
        sub = "cur" if name is None else f".{name}/cur"
        directory = os.path.join(self.dovecot.base, "mail", self.user, sub)
        if not os.path.isdir(directory):
            return []
        return sorted(n.split(":2,")[1] if ":2," in n else ""
                      for n in os.listdir(directory))


class ActionsTest(ImapCase):

    def test_each_action(self):
        # name, entry values, receiver query, want in INBOX, want in other
        # folder (name, count), want flags in INBOX
        cases = [
            ("delete (default)", {}, "", 0, None, []),
            ("move", {"on_success": "move Handled"}, "", 0, ("Handled", 2), []),
            ("seen", {"on_success": "seen"}, "", 2, None, ["S", "S"]),
            ("refused, keep (default)", {}, "reply=ERR", 2, None, ["", ""]),
            ("refused, move", {"on_failure": "move Failed"}, "reply=ERR", 0,
             ("Failed", 2), []),
        ]
        for name, values, query, in_inbox, other, flags in cases:
            with self.subTest(name):
                self.setUp()
                self.add("first", "second")
                config = self.config(keys=[self.entry(query)], **values)
                run = self.collect(config)
                self.assertEqual(run.returncode, 0 if not query else 70)
                self.assertEqual(self.posted_tokens(), ["first", "second"])
                self.assertEqual(len(self.folder()), in_inbox)
                self.assertEqual(self.flags(), flags)
                if other:
                    self.assertEqual(len(self.folder(other[0])), other[1])
                # A second run posts nothing again: handled messages are
                # recorded, a refused one waits for poll_interval.
                run = self.collect(config)
                self.assertEqual(self.posted_tokens(), ["first", "second"])
                self.assertEqual(len(self.folder()), in_inbox)
                state = [n for n in os.listdir(self.spool) if n.startswith("torvane-imap-")]
                self.assertEqual(len(state), 1, state)
                self.assertEqual(os.stat(os.path.join(self.spool, state[0])).st_mode & 0o777,
                                 0o600)
                self.assertEqual(self.stored_messages(), [])
                self.receiver.stop()
                self.reset_run()

    def test_starttls_and_imaps(self):
        for tls, port in (("starttls", self.dovecot.imap_port),
                          ("imaps", self.dovecot.imaps_port)):
            with self.subTest(tls):
                self.setUp()
                self.add("secured")
                run = self.collect(self.config(tls=tls, port=port))
                self.assertEqual(run.returncode, 0, run.log)
                self.assertEqual(self.posted_tokens(), ["secured"])
                with open(self.log_path, "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read())
                self.receiver.stop()
                self.reset_run()
                self.assertTrue(wait_for_log(
                    self.dovecot, f"imap-login: Info: Login: user=<{self.user}>, method=PLAIN"))
                self.assertRegex(self.dovecot.log(),
                                 rf"Login: user=<{self.user}>, method=PLAIN, [^\n]*, TLS")

    def test_receiver_down_then_up(self):
        self.add("later")
        port = self.receiver.port
        config = self.config(level_settings={"poll_interval": 1})
        self.receiver.stop()
        run = self.collect(config)
        self.assertEqual(run.returncode, 70)
        self.assertEqual(len(self.folder()), 1)  # left in the folder
        self.assertEqual(self.stored_messages(), [])
        from torvane_e2e.receiver import Receiver
        self.receiver = Receiver(self.path("received"), port=port)
        self.addCleanup(self.receiver.stop)
        time.sleep(1.2)  # poll_interval: the message is tried again
        run = self.collect(config)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted_tokens(), ["later"])
        self.assertEqual(self.folder(), [])
        run = self.collect(config)
        self.assertEqual(self.posted_tokens(), ["later"])

    def test_uidvalidity_change(self):
        # A folder collected with on_success seen, then recreated: its UIDs
        # start again under a new UIDVALIDITY. The messages flagged \Seen
        # are taken as handled; only the new one is posted.
        self.add("old-1", "old-2", folder="Support")
        config = self.config(folder="Support", on_success="seen")
        run = self.collect(config)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted_tokens(), ["old-1", "old-2"])
        folder = os.path.join(self.dovecot.base, "mail", self.user, ".Support")
        for name in os.listdir(folder):
            if name.startswith("dovecot"):
                os.unlink(os.path.join(folder, name))
        self.add("new-1", folder="Support")
        run = self.collect(config)
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(self.posted_tokens(), ["old-1", "old-2", "new-1"])
        warned = [l.text for l in run.log if l.level == "WARN" and "UIDVALIDITY" in l.text]
        self.assertEqual(len(warned), 1, run.log)
        self.assertIn("2 records of an earlier one are set aside", warned[0])


class CutConnection:
    """A relay in front of Dovecot's plain IMAP port that cuts both sides of
    the first connection for which `cut(received_from_client,
    received_from_server)` says so (checked after every chunk; the chunk
    that made it true is not forwarded when `before` is set), and relays
    every later connection whole (the same port: the same mailbox state)."""

    def __init__(self, target_port, cut, before=True):
        import socket
        import threading
        self.cut, self.before = cut, before
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.cuts = 0
        self.target_port = target_port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self._serve(client, socket.create_connection(("127.0.0.1", self.target_port)))

    def _serve(self, client, server):
        import socket
        import threading
        seen = {"client": b"", "server": b""}
        lock = threading.Lock()

        def pump(src, dst, side):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    with lock:
                        seen[side] += data
                        cutting = self.cuts == 0 and self.cut(seen["client"], seen["server"])
                        if cutting:
                            self.cuts += 1
                    if cutting and self.before:
                        break
                    dst.sendall(data)
                    if cutting:
                        time.sleep(0.5)  # the server acts on what it got
                        break
            except OSError:
                pass
            for sock in (client, server):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            src.close()

        for a, b, side in ((client, server, "client"), (server, client, "server")):
            threading.Thread(target=pump, args=(a, b, side), daemon=True).start()

    def stop(self):
        self.listener.close()


class DropsTest(ImapCase):

    def test_drops(self):
        # name, entry values, cut(client bytes, server bytes), before
        cases = [
            ("during FETCH", {}, lambda c, s: b"FETCH" in c and len(s) > 60000, True),
            ("before MOVE", {"on_success": "move Handled"},
             lambda c, s: b"UID MOVE" in c, True),
            ("after MOVE", {"on_success": "move Handled"},
             lambda c, s: b"UID MOVE" in c, False),
        ]
        for name, values, cut, before in cases:
            with self.subTest(name):
                self.setUp()
                self.add("cut-one", size=100000)
                relay = CutConnection(self.dovecot.imap_port, cut, before)
                self.addCleanup(relay.stop)
                run = self.collect(self.config(tls="none", port=relay.port, **values))
                self.assertEqual(run.returncode, 70)
                self.assertEqual(relay.cuts, 1)
                run = self.collect(self.config(tls="none", port=relay.port, **values))
                self.assertEqual(run.returncode, 0, run.log)
                # Posted once in all, and acted on once.
                self.assertEqual(self.posted_tokens(), ["cut-one"])
                self.assertEqual(self.folder(), [])
                if values:
                    self.assertEqual(len(self.folder("Handled")), 1)
                self.assertEqual(self.stored_messages(), [])
                self.receiver.stop()
                self.reset_run()


class VanishedCopyTest(ImapCase):

    def test_a_stored_copy_that_is_gone_is_fetched_again(self):
        # A run killed after the receiver took a message and before its
        # record said so leaves "stored" with no copy: the next run warns,
        # fetches the message again and goes on, with status 0.
        self.add("vanished")
        refused = self.collect(self.config(keys=[self.entry("reply=ERR")]))
        self.assertEqual(refused.returncode, 70)
        [name] = [n for n in os.listdir(self.spool) if n.startswith("torvane-imap-")]
        path = os.path.join(self.spool, name)
        with open(path) as f:
            header, record = f.read().splitlines()[:2]
        key = record.split()[0]
        with open(path, "w") as f:
            f.write(f"{header}\n{key} stored torvmail_GONE01\n")
        run = self.collect(self.config())
        self.assertEqual(run.returncode, 0, run.log)
        self.assertLogged(run.log, "WARN", f"IMAP: {self.user}@127.0.0.1:"
                          f"{self.dovecot.imaps_port}/INBOX: the stored copy "
                          f"{self.spool}/torvmail_GONE01 of {key} is gone")
        self.assertEqual(self.posted_tokens(), ["vanished", "vanished"])
        self.assertEqual(self.folder(), [])
        self.assertEqual(self.stored_messages(), [])


class KillTrialsTest(ImapCase):
    """kill -9 at random moments of a collection, then a whole run: no
    message is lost; one posted twice only when the kill came after the
    script accepted it and before that was recorded (counted)."""

    TRIALS = 30

    def test_kill_at_random_moments(self):
        rng = random.Random(int(os.environ.get("TORVANE_KILL_SEED", "23")))
        config = self.config(on_success="move Handled")
        tokens, killed_at = [], []
        for trial in range(self.TRIALS):
            batch = [f"k{trial}-{i}" for i in range(3)]
            tokens += batch
            self.add(*batch)
            process = subprocess.Popen([BIN, config, "debug", self.log_path], cwd=self.tmp,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            delay = rng.uniform(0.0, 0.25)
            time.sleep(delay)
            process.kill()
            process.wait()
            killed_at.append(delay)
            run = self.collect(config)
            self.assertEqual(run.returncode, 0, [l for l in run.log if l.level in ("ERROR", "FATAL")])
        posted = self.posted_tokens()
        lost = [t for t in tokens if t not in posted]
        twice = [t for t in tokens if posted.count(t) > 1]
        self.assertEqual(lost, [])
        self.assertTrue(all(posted.count(t) <= 2 for t in tokens))
        self.assertEqual(self.folder(), [])
        self.assertEqual(len(self.folder("Handled")), len(tokens))
        print(f"\nkill trials: {self.TRIALS}, messages {len(tokens)}, lost {len(lost)}, "
              f"posted twice {len(twice)}")


class LongRunningTest(ImapCase):

    def start(self, config):
        process = subprocess.Popen([BIN, config, "trace", self.log_path], cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.addCleanup(process.stderr.close)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        self.wait_for(lambda: any("Long-running:" in l.text for l in read_log(self.log_path)))
        return process

    def wait_for(self, condition, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.log_path) and condition():
                return True
            time.sleep(0.05)
        self.fail("waited in vain; log:\n" + "\n".join(
            f"{l.level} {l.text}" for l in read_log(self.log_path)[-40:]))

    def idle_started(self):
        return sum("IDLE" in l.text and "idling" in l.text for l in read_log(self.log_path))

    def test_push_sighup_restart_and_sigterm(self):
        config = self.config(idle=1, level_settings={"poll_interval": 3})
        process = self.start(config)
        self.wait_for(lambda: self.idle_count() >= 1)
        # IDLE push: posted without waiting for a poll.
        self.add("pushed")
        began = time.monotonic()
        self.wait_for(lambda: self.posted_tokens() == ["pushed"])
        latency = time.monotonic() - began
        self.wait_for(lambda: self.folder() == [])
        # Renewal: IDLE is ended and started again every poll_interval.
        renewals = self.idle_count()
        self.wait_for(lambda: self.idle_count() >= renewals + 2)
        # Dovecot restarted: the session is opened again, after back-off.
        self.dovecot.restart()
        self.add("after-restart")
        self.wait_for(lambda: self.posted_tokens() == ["pushed", "after-restart"], timeout=30)
        # SIGHUP, after logrotate renamed the log: the log file is opened
        # again (a new one, 0600), the configuration read again; mail still
        # arrives, and the renamed log gets no line more.
        rotated = self.log_path + ".1"
        os.rename(self.log_path, rotated)
        process.send_signal(signal.SIGHUP)
        self.wait_for(lambda: any("SIGHUP: reading the configuration file again" in l.text
                                  for l in read_log(self.log_path)))
        self.assertEqual(os.stat(self.log_path).st_mode & 0o777, 0o600)
        self.add("after-hup")
        self.wait_for(lambda: self.posted_tokens() == ["pushed", "after-restart", "after-hup"])
        self.wait_for(lambda: any(l.text.startswith("Message ") for l in read_log(self.log_path)))
        rotated_size = os.path.getsize(rotated)
        # SIGTERM: DONE, LOGOUT, state written, status 0.
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=20), 0, process.stderr.read())
        log = read_log(self.log_path)
        self.assertIn(("MARK", "Long-running: asked to end, every folder logged out"), log)
        self.assertEqual([l for l in log if l.level == "FATAL"], [])
        self.assertEqual(os.path.getsize(rotated), rotated_size)
        self.assertFalse(any("SIGHUP" in l.text for l in read_log(rotated)))
        self.assertEqual(self.stored_messages(), [])
        print(f"\nIDLE push: posted {latency:.2f} s after the message was written")

    def idle_count(self):
        return sum("cimap_idle_start(): starting IDLE" in l.text for l in read_log(self.log_path))

    def test_two_folders_idle_and_pop3_is_polled(self):
        # Two folders idle at once in one process; a POP3 mailbox of
        # another user is polled every poll_interval meanwhile.
        pop3_user = f"u{type(self).next_user}"
        type(self).next_user += 1
        self.add("seed", folder="Support")  # makes the folder
        common = {"host": "127.0.0.1", "port": self.dovecot.imaps_port, "tls": "imaps",
                  "user": self.user, "password": PASSWORD, "idle": 1}
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "imap_timeout": 10, "poll_interval": 2},
            ssl={"cainfo": self.certs.ca}, keys=[self.entry()],
            pop3=[{"host": "127.0.0.1", "port": self.dovecot.port, "user": pop3_user,
                   "password": PASSWORD}],
            extra=imap_entry(**common) + imap_entry(folder="Support", **common))
        process = self.start(config)
        self.wait_for(lambda: self.posted_tokens() == ["seed"])
        self.wait_for(lambda: self.idle_count() >= 2)
        self.add("inbox-1")
        self.add("support-1", folder="Support")
        self.dovecot.add_messages(pop3_user, [message("pop3-1")])
        self.wait_for(lambda: sorted(self.posted_tokens()) ==
                      ["inbox-1", "pop3-1", "seed", "support-1"])
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=20), 0)
        self.assertEqual(self.folder(), [])
        self.assertEqual(self.folder("Support"), [])
        self.assertEqual(self.dovecot.messages(pop3_user), [])
        # Both folders' sessions ended with LOGOUT (Dovecot logs it late).
        def logouts():
            return sum(f"imap({self.user})" in line and "Logged out" in line
                       for line in self.dovecot.log().splitlines())
        deadline = time.monotonic() + 10
        while logouts() < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(logouts(), 2)


class OAuth2Test(DeliveryCase):
    """An imap entry that logs in with a bearer token (XOAUTH2 and
    OAUTHBEARER) from the test's token endpoint, against Dovecot's oauth2
    passdb: the token is fetched, sent over TLS only, never logged."""

    SECRET = "imap-client-secret-Hq7"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        from torvane_e2e.oauth2_server import OAuth2Server
        cls.pki = tempfile.mkdtemp(prefix="torvane-imap-pki-")
        cls.certs = make_certificates(cls.pki, names="DNS:localhost,IP:127.0.0.1")
        cls.oauth = OAuth2Server(certs=cls.certs)
        cls.oauth.add_client("app", cls.SECRET, user="carol")
        cls.dovecot = Dovecot({}, certs=cls.certs, oauth2=cls.oauth.introspection_url,
                              token_users=["carol"], imap=True)

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        cls.oauth.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)
        super().tearDownClass()

    def test_bearer_logins(self):
        for auth in ("xoauth2", "oauthbearer"):
            with self.subTest(auth):
                self.setUp()
                self.dovecot.add_messages("carol", [message("token-" + auth)])
                entry = imap_entry(host="127.0.0.1", port=self.dovecot.imaps_port, tls="imaps",
                                   user="carol", auth=auth)
                entry = entry.replace("  </imap>", f"""    <oauth2>
      <token_url value={quoteattr(self.oauth.token_url)} />
      <client_id value="app" />
      <client_secret value="{self.SECRET}" />
      <scope value="https://outlook.office365.com/.default" />
      <grant value="client_credentials" />
    </oauth2>
  </imap>""")
                config = self.write_config(
                    global_settings={"libcurl": SYSTEM_LIBCURL, "imap_timeout": 10},
                    ssl={"cainfo": self.certs.ca}, keys=[self.entry()], extra=entry)
                run = self.run_torvane(config, level="trace")
                self.assertEqual(run.returncode, 0, [l for l in run.log if l.level == "ERROR"])
                self.assertEqual(len(self.receiver.posts()), 1)
                self.assertEqual(self.dovecot.messages("carol"), [])
                self.assertTrue(wait_for_log(self.dovecot, "imap-login: Info: Login: user=<carol>, "
                                             f"method={auth.upper()}"))
                with open(self.log_path, "rb") as f:
                    log = f.read()
                with self.oauth.lock:
                    tokens = list(self.oauth.access)
                for secret in [self.SECRET] + tokens:
                    self.assertNotIn(secret.encode(), log)
                self.receiver.stop()
                self.reset_run()
