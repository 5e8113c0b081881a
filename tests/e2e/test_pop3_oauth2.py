"""Mailbox logins with OAuth2 bearer tokens (XOAUTH2, OAUTHBEARER) against a
real Dovecot whose oauth2 passdb asks a small OAuth2 server of the tests
(torvane_e2e/oauth2_server.py) to introspect each token: app-only access
(client credentials), refresh tokens rotated over several runs, an expired
or refused access token, a token endpoint that is down, slow, failing or
refusing (each beside a password mailbox that is still collected), kill -9
trials around a rotation, and that no secret reaches a log line at trace
level or the plain side of a connection."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from torvane_e2e import BIN, BUILD, SYSTEM_LIBCURL
from torvane_e2e.delivery import DeliveryCase
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.fake_pop3 import FakePop3
from torvane_e2e.oauth2_server import OAuth2Server
from torvane_e2e.relay import Relay
from torvane_e2e.tls import make_certificates

PASSWORD = "pw-Oa2-secret-Hn5"
CLIENT_SECRET = "cs-Qv83-secret-Lm2"
STATUS_MAILBOX_FAILED = 70


def message(subject):
    return (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: " +
            subject.encode() + b"\r\n\r\nbody\r\n")


class OAuth2Case(DeliveryCase):
    """One Dovecot (TLS required: POP3S and STLS) with password user bob and
    token users carol (app-only) and dave (refresh tokens), and one OAuth2
    server whose token endpoint is https with a test CA."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = tempfile.mkdtemp(prefix="torvane-pki-")
        cls.certs = make_certificates(cls.pki, names="DNS:localhost,IP:127.0.0.1")
        cls.oauth = OAuth2Server(certs=cls.certs)
        cls.oauth.add_client("app", CLIENT_SECRET, user="carol")
        cls.oauth.add_client("desktop", CLIENT_SECRET)
        cls.dovecot = Dovecot({"bob": PASSWORD}, certs=cls.certs,
                              oauth2=cls.oauth.introspection_url,
                              token_users=["carol", "dave"])

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        cls.oauth.stop()
        shutil.rmtree(cls.pki, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.oauth.mode = "ok"
        self.oauth.inactive = False
        self.oauth.lifetime = 3600
        for user in ("bob", "carol", "dave"):
            self.dovecot.drain(user)
        self.refresh_file = self.path("dave.refresh")

    def carol(self, tls="pop3s", auth="xoauth2", **oauth2):
        settings = {"token_url": self.oauth.token_url, "client_id": "app",
                    "client_secret": CLIENT_SECRET,
                    "scope": "https://outlook.office365.com/.default",
                    "grant": "client_credentials"}
        settings.update(oauth2)
        port = self.dovecot.pop3s_port if tls == "pop3s" else self.dovecot.port
        return {"host": "127.0.0.1", "port": port, "tls": tls, "user": "carol",
                "auth": auth, "oauth2": settings}

    def dave(self, tls="pop3s", auth="oauthbearer", **oauth2):
        settings = {"token_url": self.oauth.token_url, "client_id": "desktop",
                    "client_secret": CLIENT_SECRET, "scope": "https://mail.google.com/",
                    "grant": "refresh_token", "refresh_token_file": self.refresh_file}
        settings.update(oauth2)
        port = self.dovecot.pop3s_port if tls == "pop3s" else self.dovecot.port
        return {"host": "127.0.0.1", "port": port, "tls": tls, "user": "dave",
                "auth": auth, "oauth2": settings}

    def bob(self):
        return {"host": "127.0.0.1", "port": self.dovecot.pop3s_port, "tls": "pop3s",
                "user": "bob", "password": PASSWORD}

    def give_dave_a_grant(self):
        token = self.oauth.issue_refresh_token("desktop", "dave")
        with open(self.refresh_file, "w", encoding="utf-8") as f:
            f.write(token + "\n")
        os.chmod(self.refresh_file, 0o600)
        return token

    def collect(self, entries, global_settings=None, **kwargs):
        if os.path.exists(self.log_path):  # each run's lines alone
            os.unlink(self.log_path)
        settings = {"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10}
        settings.update(global_settings or {})
        config = self.write_config(global_settings=settings, pop3=entries,
                                   keys=[self.entry()], ssl={"cainfo": self.certs.ca})
        run = self.run_torvane(config, level="trace", **kwargs)
        self.assert_no_secret(run)
        return run

    def secrets(self):
        with self.oauth.lock:
            tokens = list(self.oauth.access) + list(self.oauth.refresh) + list(
                self.oauth.spent_refresh)
        return [CLIENT_SECRET, PASSWORD] + tokens

    def assert_no_secret(self, run, captured=b""):
        with open(self.log_path, "rb") as f:
            log = f.read()
        for secret in self.secrets():
            self.assertFalse(secret.encode() in log, f"{secret[:6]}... in the log")
            self.assertFalse(secret in run.stderr, f"{secret[:6]}... on standard error")
            self.assertFalse(secret.encode() in captured, f"{secret[:6]}... on the wire")

    def lines(self, run, level):
        return [line.text for line in run.log if line.level == level]

    def refresh_file_token(self):
        with open(self.refresh_file, encoding="utf-8") as f:
            return f.read().strip()


class AppOnlyTest(OAuth2Case):

    def test_both_mechanisms_over_pop3s_and_starttls(self):
        for tls in ("pop3s", "starttls"):
            for auth in ("xoauth2", "oauthbearer"):
                with self.subTest(tls=tls, auth=auth):
                    self.reset_run()
                    for name in os.listdir(self.spool):
                        os.unlink(os.path.join(self.spool, name))
                    entry = self.carol(tls=tls, auth=auth)
                    relay = Relay(entry["port"]) if tls == "starttls" else None
                    if relay is not None:
                        self.addCleanup(relay.stop)
                        entry["port"] = relay.port
                    self.dovecot.add_messages("carol", [message(f"{tls} {auth}")])
                    before = len(self.oauth.token_requests())
                    run = self.collect([entry])
                    self.assertEqual(run.returncode, 0, run.log)
                    self.assertNoUnexpectedErrors(run.log)
                    self.assertEqual(len(self.receiver.posts()), 1)
                    self.assertEqual(self.dovecot.messages("carol"), [])
                    form = self.oauth.token_requests()[before]
                    self.assertEqual(form["grant_type"], "client_credentials")
                    self.assertEqual(form["scope"], "https://outlook.office365.com/.default")
                    if relay is not None:
                        self.assert_no_secret(run, relay.captured())
                        self.assertIn(b"STLS", relay.captured())
        # Every case after the first used the cached token: one request per
        # spool, the spool being emptied between cases.
        self.assertEqual(len(self.oauth.token_requests()), 4)

    def test_cached_token_is_reused_and_renewed_when_near_expiry(self):
        self.oauth.lifetime = 3600
        self.dovecot.add_messages("carol", [message("one")])
        before = len(self.oauth.token_requests())
        self.assertEqual(self.collect([self.carol()]).returncode, 0)
        self.dovecot.add_messages("carol", [message("two")])
        run = self.collect([self.carol()])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(len(self.oauth.token_requests()), before + 1)
        self.assertTrue(any(text.startswith("POP3: carol@127.0.0.1:") and
                            "using the cached access token" in text
                            for text in self.lines(run, "DEBUG")))
        cache = [name for name in os.listdir(self.spool) if name.startswith("torvane-oauth2-")]
        self.assertEqual(len(cache), 1, cache)
        self.assertEqual(os.stat(os.path.join(self.spool, cache[0])).st_mode & 0o777, 0o600)
        # A token that expires within a minute is not used: a new one is asked.
        self.oauth.lifetime = 61
        os.unlink(os.path.join(self.spool, cache[0]))
        self.assertEqual(self.collect([self.carol()]).returncode, 0)
        time.sleep(1.5)
        self.dovecot.add_messages("carol", [message("three")])
        run = self.collect([self.carol()])
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(len(self.oauth.token_requests()), before + 3)
        self.assertEqual(len(self.receiver.posts()), 3)

    def test_token_the_server_no_longer_takes_gets_one_fresh_token(self):
        self.dovecot.add_messages("carol", [message("one")])
        self.assertEqual(self.collect([self.carol()]).returncode, 0)
        self.oauth.revoke_all_access()  # the cached token is dead now
        self.dovecot.add_messages("carol", [message("two")])
        before = len(self.oauth.token_requests())
        run = self.collect([self.carol()])
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(len(self.oauth.token_requests()), before + 1)
        self.assertTrue(any("refused the cached access token" in text
                            for text in self.lines(run, "WARN")), run.log)
        self.assertEqual(len(self.receiver.posts()), 2)

    def test_refused_token_is_tried_once_more_and_the_other_mailbox_collected(self):
        self.oauth.inactive = True
        self.dovecot.add_messages("carol", [message("carol")])
        self.dovecot.add_messages("bob", [message("bob")])
        before = len(self.oauth.token_requests())
        for auth in ("xoauth2", "oauthbearer"):
            with self.subTest(auth=auth):
                run = self.collect([self.carol(auth=auth), self.bob()])
                self.assertEqual(run.returncode, STATUS_MAILBOX_FAILED)
                errors = [t for t in self.lines(run, "ERROR") if t.startswith("POP3: carol@")]
                self.assertEqual(len(errors), 1, self.lines(run, "ERROR"))
                self.assertIn("the login was refused: the server refused the token", errors[0])
                self.assertIn("-ERR [AUTH] Authentication failed.", errors[0])
                self.assertTrue(any("refused the token with" in t and "status" in t
                                    for t in self.lines(run, "WARN")), run.log)
                self.assertEqual(self.dovecot.messages("carol"), [message("carol")])
                print(f"\n[refused token, {auth}] " + errors[0])
        # One fresh token and one retry per run, never a loop.
        self.assertEqual(len(self.oauth.token_requests()), before + 4)
        self.assertEqual(len(self.receiver.posts()), 1)  # bob's, in the first run
        self.assertEqual(self.dovecot.messages("bob"), [])


class RefreshGrantTest(OAuth2Case):

    def test_rotation_over_several_runs(self):
        first = self.give_dave_a_grant()
        seen = [first]
        for n in range(4):
            for name in os.listdir(self.spool):  # no cached token: each run refreshes
                if name.startswith("torvane-oauth2-"):
                    os.unlink(os.path.join(self.spool, name))
            self.dovecot.add_messages("dave", [message(f"run {n}")])
            run = self.collect([self.dave(auth="oauthbearer" if n % 2 else "xoauth2")])
            self.assertEqual(run.returncode, 0, run.log)
            now = self.refresh_file_token()
            self.assertNotIn(now, seen)
            self.assertIn(now, self.oauth.refresh)
            self.assertEqual(os.stat(self.refresh_file).st_mode & 0o777, 0o600)
            seen.append(now)
            self.assertEqual(self.oauth.token_requests()[-1]["refresh_token"], seen[-2])
        self.assertEqual(len(self.receiver.posts()), 4)
        # A token rotated away (and whose successor was used) is refused.
        for old in seen[:-2]:
            with self.subTest(old=old[:6]):
                self.assertIn(old, self.oauth.spent_refresh)
                body = urllib.parse.urlencode({
                    "grant_type": "refresh_token", "refresh_token": old,
                    "client_id": "desktop", "client_secret": CLIENT_SECRET}).encode()
                import ssl
                context = ssl.create_default_context(cafile=self.certs.ca)
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(self.oauth.token_url, body, context=context)
                self.assertEqual(refused.exception.code, 400)
        # No temporary file is left beside the refresh token file.
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.refresh_file))).count(
            "dave.refresh"), 1)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("dave.refresh.new")], [])

    def test_kill_at_random_moments_around_a_rotation(self):
        self.give_dave_a_grant()
        self.oauth.reply_delay = 0.1
        self.addCleanup(setattr, self.oauth, "reply_delay", 0.0)
        trials, killed, completed, saved = 40, 0, 0, 0
        rng = random.Random(20270103)
        config = self.write_config(
            global_settings={"libcurl": SYSTEM_LIBCURL, "pop3_timeout": 10},
            pop3=[self.dave()], keys=[self.entry()], ssl={"cainfo": self.certs.ca})
        for trial in range(trials):
            for name in os.listdir(self.spool):
                if name.startswith("torvane-oauth2-"):
                    os.unlink(os.path.join(self.spool, name))
            held = self.refresh_file_token()
            process = subprocess.Popen([BIN, config, self.log_path, "trace"], cwd=self.tmp,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.3))
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
                killed += 1
            else:
                completed += 1
            process.wait()
            with self.subTest(trial=trial):
                token = self.refresh_file_token()
                self.assertIn(token, self.oauth.refresh, "the file's refresh token is not valid")
                saved += token != held
        # The run after the trials logs in with what the file holds.
        self.dovecot.add_messages("dave", [message("after the trials")])
        run = self.collect([self.dave()])
        self.assertEqual(run.returncode, 0, run.log)
        leftovers = [n for n in os.listdir(self.tmp) if n.startswith("dave.refresh.new-")]
        print(f"\n[kill -9 trials] {trials} trials: {killed} killed, {completed} ended by "
              f"themselves, {saved} saved a rotated token; the refresh token file held a valid "
              f"token after every one; {len(leftovers)} temporary files left by killed runs")
        self.assertGreater(killed, 0)


class OAuth2ToolTest(OAuth2Case):
    """torvane-oauth2 authorize against the test server's authorization
    endpoint, its redirect followed by the test instead of a browser."""

    TOOL = os.path.join(BUILD, "torvane-oauth2")

    def tool_config(self):
        entry = self.dave(authorize_url=self.oauth.authorize_url)
        return self.write_config(global_settings={"libcurl": SYSTEM_LIBCURL}, pop3=[entry],
                                 keys=[self.entry()], ssl={"cainfo": self.certs.ca})

    def test_authorize_then_token_then_collect(self):
        if not os.access(self.TOOL, os.X_OK):
            self.skipTest("torvane-oauth2 is not built")
        config = self.tool_config()
        process = subprocess.Popen([self.TOOL, "authorize", config, "dave@127.0.0.1", "debug"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        url = None
        for _ in range(10):
            line = process.stdout.readline()
            if line.startswith(self.oauth.authorize_url):
                url = line.strip()
                break
        self.assertIsNotNone(url, "no URL printed")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
        self.assertEqual(query["code_challenge_method"], ["S256"])
        self.assertEqual(query["client_id"], ["desktop"])
        self.assertEqual(query["scope"], ["https://mail.google.com/"])
        self.assertTrue(query["redirect_uri"][0].startswith("http://127.0.0.1:"))

        # The browser: the authorization endpoint redirects at once.
        import ssl

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None
        opener = urllib.request.build_opener(
            NoRedirect, urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=self.certs.ca)))
        with self.assertRaises(urllib.error.HTTPError) as answer:
            opener.open(url)
        self.assertEqual(answer.exception.code, 302)
        location = answer.exception.headers["Location"]
        # A request that is not the redirect (a browser's icon) is passed over.
        base = location.split("?")[0]
        with self.assertRaises(urllib.error.HTTPError) as icon:
            urllib.request.urlopen(base + "favicon.ico", timeout=10)
        self.assertEqual(icon.exception.code, 404)
        with urllib.request.urlopen(location, timeout=10) as page:
            self.assertIn(b"you may close this window", page.read())
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        token = self.refresh_file_token()
        self.assertIn(token, self.oauth.refresh)
        self.assertEqual(os.stat(self.refresh_file).st_mode & 0o777, 0o600)
        exchange = self.oauth.token_requests()[-1]
        self.assertEqual(exchange["grant_type"], "authorization_code")
        self.assertEqual(exchange["redirect_uri"], query["redirect_uri"][0])
        for secret in self.secrets():
            self.assertNotIn(secret, out + err)

        run = subprocess.run([self.TOOL, "token", config, "dave@127.0.0.1"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^dave@127\.0\.0\.1:\d+: the cached access token "
                                     r"expires at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC "
                                     r"\(in \d+ seconds\)\n$")
        for secret in self.secrets():
            self.assertNotIn(secret, run.stdout + run.stderr)

        self.dovecot.add_messages("dave", [message("authorized")])
        collected = self.collect([self.dave()])
        self.assertEqual(collected.returncode, 0)
        self.assertEqual(len(self.receiver.posts()), 1)

    def test_a_redirect_with_another_state_is_not_used(self):
        if not os.access(self.TOOL, os.X_OK):
            self.skipTest("torvane-oauth2 is not built")
        process = subprocess.Popen([self.TOOL, "authorize", self.tool_config(), "dave@127.0.0.1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        redirect = None
        for _ in range(10):
            line = process.stdout.readline()
            if line.startswith("Waiting for the redirect on "):
                redirect = line.split()[-1]
                break
        self.assertIsNotNone(redirect)
        with urllib.request.urlopen(redirect + "?code=forged&state=other", timeout=10):
            pass
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 70)
        self.assertIn("state does not match", err)
        self.assertFalse(os.path.exists(self.refresh_file))
        self.assertEqual([f for f in self.oauth.token_requests()
                          if f.get("code") == "forged"], [])


class EndpointTroubleTest(OAuth2Case):

    def test_each_failure_fails_that_mailbox_alone(self):
        self.give_dave_a_grant()
        closed = OAuth2Server()
        down_url = closed.token_url
        closed.stop()
        cases = [
            ("down", {"token_url": down_url}, "ok",
             "the token endpoint cannot be reached"),
            ("slow", {}, "slow", "the token endpoint cannot be reached"),
            ("500", {}, "500", "is not a JSON object"),
            ("invalid JSON", {}, "garbage", "is not a JSON object"),
            ("grant refused", {}, "refuse",
             "the token endpoint refused (HTTP 400): invalid_grant: AADSTS70000"),
        ]
        for name, override, mode, reason in cases:
            with self.subTest(name):
                self.reset_run()
                self.oauth.mode = mode
                self.oauth.slow_seconds = 25
                self.dovecot.add_messages("bob", [message(f"bob {name}")])
                self.dovecot.add_messages("carol", [message(f"carol {name}")])
                started = time.monotonic()
                run = self.collect([self.carol(**override), self.bob()],
                                   global_settings={"http_stall_timeout": 2,
                                                    "http_connect_timeout": 2})
                elapsed = time.monotonic() - started
                self.assertEqual(run.returncode, STATUS_MAILBOX_FAILED, run.log)
                errors = [t for t in self.lines(run, "ERROR") if t.startswith("POP3: carol@")]
                self.assertEqual(len(errors), 1, self.lines(run, "ERROR"))
                self.assertIn("no access token from the token endpoint", errors[0])
                self.assertIn(reason, errors[0])
                print(f"\n[{name}] ({elapsed:.1f} s) " + errors[0])
                self.assertEqual(len(self.receiver.posts()), 1)  # bob's
                self.assertEqual(self.dovecot.messages("bob"), [])
                self.assertEqual(len(self.dovecot.messages("carol")), 1)
                self.dovecot.drain("carol")
                if name == "slow":
                    # The library measures the speed over its last five
                    # seconds: a stall of 2 s ends the request within about 8.
                    self.assertLess(elapsed, 15, "the stall time-out did not end the request")
        # The refresh grant refused: the file keeps its token.
        self.oauth.mode = "refuse"
        before = self.refresh_file_token()
        self.reset_run()
        run = self.collect([self.dave(), self.bob()])
        self.assertEqual(run.returncode, STATUS_MAILBOX_FAILED)
        self.assertEqual(self.refresh_file_token(), before)

    def test_temporary_failure_is_told_apart(self):
        # An introspection URL that answers 404: Dovecot takes it as a
        # temporary failure.
        dovecot = Dovecot({}, oauth2=self.oauth.plain_url + "/nowhere", token_users=["carol"])
        self.addCleanup(dovecot.stop)
        dovecot.add_messages("carol", [message("temp")])
        entry = self.carol(tls="none")
        entry["port"] = dovecot.port
        run = self.collect([entry])
        self.assertEqual(run.returncode, STATUS_MAILBOX_FAILED)
        errors = [t for t in self.lines(run, "ERROR") if t.startswith("POP3: carol@")]
        self.assertEqual(len(errors), 1, self.lines(run, "ERROR"))
        self.assertIn("the login failed for now (temporary): the server could not check the token now", errors[0])
        self.assertIn("[SYS/TEMP]", errors[0])
        print("\n[temporary] " + errors[0])


class RefusedSettingsTest(OAuth2Case):

    def test_settings_that_would_leak_a_secret_are_refused(self):
        peer = FakePop3([("CAPA", b"+OK\r\n.\r\n")] * 4)
        hosts = self.path("hosts")
        with open(hosts, "w", encoding="utf-8") as f:
            f.write("127.0.0.1 mail.test\n")
        from test_pop3_addresses import _nss_wrapper
        library = _nss_wrapper()
        cases = [
            ("tls none to a name", {"host": "mail.test", "port": peer.port, "tls": "none"}, {},
             "would send the token in the clear"),
            ("token_url over plain http to another host", {},
             {"token_url": "http://auth.example.org/token"}, "token_url must be https"),
            ("unknown auth", {"auth": "cram-md5"}, {}, "auth value \"cram-md5\" is none of"),
            ("unknown grant", {}, {"grant": "password"}, "grant \"password\" is neither"),
        ]
        for name, entry_override, oauth_override, text in cases:
            with self.subTest(name):
                if library is None and "mail.test" in str(entry_override):
                    continue
                self.reset_run()
                entry = self.carol(**oauth_override)
                entry.update(entry_override)
                before = len(self.oauth.token_requests())
                env = dict(os.environ, NSS_WRAPPER_HOSTS=hosts)
                if library is not None:
                    env["LD_PRELOAD"] = library
                run = self.collect([entry], env=env)
                errors = [t for t in self.lines(run, "ERROR") if text in t]
                self.assertEqual(len(errors), 1, self.lines(run, "ERROR"))
                print(f"\n[{name}] " + errors[0])
                self.assertEqual(len(self.oauth.token_requests()), before)
        self.assertEqual(peer.commands(), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
