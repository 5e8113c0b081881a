"""Smoke test of the Windows console build, run under wine against the same
real peers as the Linux tests: examples/receiver.php under PHP's built-in
server, stunnel for HTTPS, Dovecot for POP3.

scripts/test-windows runs it with
  TORVANE_WIN_BIN   build-windows/torvane.exe (torvane-dump.exe beside it)
  TORVANE_WIN_ZIP   the package cpack -G ZIP made (torvane-VERSION-win64.zip)
  TORVANE_BIN       a Linux build's torvane (the documents are compared)
  TORVANE_DUMP      that build's torvane-dump
  TORVANE_WINE_RUN  scripts/wine-run (WINEPREFIX set by the caller)

The Windows program sees the test's folders through wine's drive Z: (the
Linux root). Every file it makes gets a random name of its own in the
configured tmp_dir (or torvane-dump's folder argument), never in %TMP%,
which wine points at the Temp folder of its prefix; paths use "\\", so the
documents of both builds are compared with every part-file path replaced by
its position.
"""

import base64
import hashlib
import os
import re
import subprocess
import unittest
import zipfile

from torvane_e2e import (DUMP, SOURCE, SYSTEM_LIBCURL, TorvaneCase, config_xml,
                         parse_log, run_dump, run_torvane, texts)
from torvane_e2e.delivery import tempnames
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.receiver import REFERENCE_RECEIVER, Receiver
from torvane_e2e.tls import Tunnel, make_certificates

WIN_BIN = os.environ.get("TORVANE_WIN_BIN") or os.path.join(
    SOURCE, "build-windows", "torvane.exe")
WIN_DUMP = os.path.join(os.path.dirname(WIN_BIN), "torvane-dump.exe")
WIN_ZIP = os.environ.get("TORVANE_WIN_ZIP")
WINE_RUN = os.environ.get("TORVANE_WINE_RUN") or os.path.join(
    SOURCE, "scripts", "wine-run")
SAMPLES = [os.path.join(SOURCE, "examples", name)
           for name in ("plain.eml", "attachments.eml")]
USER, PASSWORD = "smoke", "s3cret"


def winpath(path):
    """A Linux path as the Windows program names it through drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_temp_folder():
    """The Linux path of the folder %TMP% names for programs under wine."""
    shown = subprocess.run([WINE_RUN, "cmd", "/c", "echo %TMP%"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, check=True).stdout
    temp = shown.decode("utf-8", "replace").strip()
    prefix = os.environ.get("WINEPREFIX") or os.path.join(SOURCE, "build-windows", "wine")
    if not re.match(r"^[Cc]:\\", temp):
        raise AssertionError(f"%TMP% is not on drive C: {temp!r}")
    return os.path.join(prefix, "drive_c", *temp[3:].split("\\"))


def normalised(xml, paths):
    """The document with each part-file path replaced by PART<n>, numbered
    in document order, and the stored message's path by MESSAGE."""
    for number, path in enumerate(paths):
        xml = xml.replace(path, b"PART%d" % number)
    return re.sub(rb"(<torvmail>\s*)\S+(\s*</torvmail>)", rb"\1MESSAGE\2", xml)


class WindowsSmoke(TorvaneCase):
    def setUp(self):
        super().setUp()
        if not os.access(WIN_BIN, os.R_OK):
            self.skipTest(f"Windows build not found: {WIN_BIN}")
        self.receiver = Receiver(self.path("received"),
                                 script=REFERENCE_RECEIVER,
                                 env={"TORVANE_RECEIVER_USER": USER,
                                      "TORVANE_RECEIVER_PASSWORD": PASSWORD})
        self.addCleanup(self.receiver.stop)

    def key(self, url=None):
        return {"url": url or self.receiver.url(), "user": USER,
                "password": PASSWORD}

    def windows_config(self, name="windows.xml", **settings):
        settings.setdefault("keys", [self.key()])
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(config_xml(tmp_dir=winpath(self.spool) + "\\", **settings))
        return self.path(name)

    def run_windows(self, config, stdin=b"", level="debug", timeout=600):
        """torvane.exe CONFIG LEVEL LOG under wine; returns (status, log)."""
        log = self.path("windows-log.txt")
        completed = subprocess.run(
            [WINE_RUN, WIN_BIN, winpath(config), level, winpath(log)],
            input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout, check=False)
        with open(log, "rb") as f:
            raw = f.read()
        # Every line ends in CR LF, and only there.
        self.assertEqual(raw.count(b"\r\n"), raw.count(b"\n"), raw[-300:])
        self.assertNotIn(b"\r\r", raw)
        os.rename(log, log + ".%d" % len(os.listdir(self.tmp)))
        return completed.returncode, parse_log(raw.decode("utf-8", "replace"))

    def posts_since(self, count):
        posts = self.receiver.posts()
        for post in posts[count:]:
            self.assertIsNone(post.problem, post.directory)
        return posts[count:]

    def assertSpoolEmpty(self, log):
        # The Linux build's sweep leaves its marker of when kept records
        # began; no message file may stay.
        left = [n for n in os.listdir(self.spool) if n != "torvane-kept-since"]
        self.assertEqual(left, [], "\n".join(texts(log)))

    # --- the cases ---------------------------------------------------------------

    def test_samples_match_the_linux_build(self):
        """Both samples through both builds: the same documents, after the
        part-file paths are numbered, and the same part files."""
        linux_config = self.write_config(
            name="linux.xml", keys=[self.key()],
            global_settings={"libcurl": SYSTEM_LIBCURL})
        windows_config = self.windows_config()
        for sample in SAMPLES:
            with self.subTest(os.path.basename(sample)):
                with open(sample, "rb") as f:
                    message = f.read()
                before = len(self.receiver.posts())
                linux = run_torvane(linux_config, stdin=message,
                                    log=self.path("linux-log.txt"))
                self.assertEqual(linux.returncode, 0, linux.stderr)
                status, log = self.run_windows(windows_config, message)
                self.assertEqual(status, 0, "\n".join(texts(log)))
                self.assertEqual(texts(log, "ERROR") + texts(log, "FATAL"), [])
                linux_post, windows_post = self.posts_since(before)
                linux_paths = tempnames(linux_post.xml)
                windows_paths = tempnames(windows_post.xml)
                self.assertEqual(len(linux_paths), len(windows_paths))
                for path in windows_paths:
                    self.assertTrue(path.startswith(
                        winpath(self.spool).encode() + b"\\"), path)
                self.assertEqual(
                    normalised(windows_post.xml, windows_paths),
                    normalised(linux_post.xml, linux_paths))
                self.assertEqual([u.data for u in windows_post.uploads],
                                 [u.data for u in linux_post.uploads])
                self.assertSpoolEmpty(log)

    def test_dump_writes_every_part_file_into_its_folder(self):
        """torvane-dump.exe MESSAGE FOLDER (the folder without a trailing
        separator) makes every part file in FOLDER, none in %TMP%, with the
        same document and part files as the Linux torvane-dump."""
        if not os.access(WIN_DUMP, os.R_OK):
            self.skipTest(f"torvane-dump.exe not found: {WIN_DUMP}")
        temp = windows_temp_folder()
        os.makedirs(temp, exist_ok=True)
        before = set(os.listdir(temp))
        for sample in SAMPLES:
            with self.subTest(os.path.basename(sample)):
                name = os.path.splitext(os.path.basename(sample))[0]
                folder, linux_folder = self.path(name + "-wd"), self.path(name + "-linux")
                os.makedirs(folder)
                os.makedirs(linux_folder)
                completed = subprocess.run(
                    [WINE_RUN, WIN_DUMP, winpath(sample), winpath(folder)],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=300, check=False)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                paths = tempnames(completed.stdout)
                self.assertGreater(len(paths), 0, completed.stdout)
                for path in paths:
                    self.assertTrue(path.startswith(winpath(folder).encode() + b"\\"), path)
                made = sorted(os.listdir(folder))
                self.assertEqual(made, sorted(p.rsplit(b"\\", 1)[1].decode() for p in paths))
                linux = run_dump(sample, linux_folder)
                self.assertEqual(linux.returncode, 0, linux.stderr)
                linux_paths = tempnames(linux.stdout)
                self.assertEqual(normalised(completed.stdout, paths),
                                 normalised(linux.stdout, linux_paths))
                for path, linux_path in zip(paths, linux_paths):
                    with open(os.path.join(folder, path.rsplit(b"\\", 1)[1].decode()),
                              "rb") as f, open(linux_path, "rb") as g:
                        self.assertEqual(f.read(), g.read(), path)
        self.assertEqual(set(os.listdir(temp)) - before, set())

    def test_package_unzipped_runs_the_samples(self):
        """The zip cpack made, unzipped into an empty folder: the programs,
        README-Windows.txt (CR LF) and the examples; its receiver.php under
        PHP takes both of its sample messages from its torvane.exe, run from
        that folder with its config.xml (tmp_dir and the parser entry set
        for the test)."""
        if not WIN_ZIP or not os.access(WIN_ZIP, os.R_OK):
            self.skipTest("no package (TORVANE_WIN_ZIP)")
        unzipped = self.path("unzipped")
        os.makedirs(unzipped)
        with zipfile.ZipFile(WIN_ZIP) as archive:
            archive.extractall(unzipped)
        (top,) = os.listdir(unzipped)
        self.assertRegex(top, r"^torvane-[0-9.]+-win64$")
        folder = os.path.join(unzipped, top)
        want = ["README-Windows.txt", "README.md", "examples/attachments.eml",
                "examples/config.xml", "examples/plain.eml", "examples/receiver.php",
                "torvane-dump.exe", "torvane.exe"]
        got = sorted(os.path.relpath(os.path.join(d, f), folder)
                     for d, _, files in os.walk(folder) for f in files)
        self.assertEqual(got, want)
        with open(os.path.join(folder, "README-Windows.txt"), "rb") as f:
            notes = f.read()
        self.assertEqual(notes.count(b"\r\n"), notes.count(b"\n"))
        for needed in (b"schtasks", b"/MO 5", b"tmp_dir", b"UTF-8"):
            self.assertIn(needed, notes)

        self.receiver.stop()
        self.receiver = Receiver(self.path("received-zip"),
                                 script=os.path.join(folder, "examples", "receiver.php"),
                                 env={"TORVANE_RECEIVER_USER": USER,
                                      "TORVANE_RECEIVER_PASSWORD": PASSWORD})
        self.addCleanup(self.receiver.stop)
        with open(os.path.join(folder, "examples", "config.xml"), encoding="utf-8") as f:
            config = f.read()
        tmp_dir = '<tmp_dir value="%s\\"' % winpath(self.spool)
        config, n = re.subn(r'<tmp_dir value="[^"]*"', lambda _: tmp_dir, config)
        self.assertEqual(n, 1)
        parser = f'<parser url="{self.receiver.url()}" user="{USER}" password="{PASSWORD}"'
        config, n = re.subn(r'<parser url="[^"]*"\s+user="[^"]*" password="[^"]*"',
                            lambda _: parser, config)
        self.assertEqual(n, 1)
        config_path = os.path.join(folder, "config.xml")
        with open(config_path, "w", encoding="utf-8") as f:
            f.write(config)
        log = os.path.join(folder, "torvane.log")
        for number, name in enumerate(("plain.eml", "attachments.eml")):
            with self.subTest(name):
                with open(os.path.join(folder, "examples", name), "rb") as f:
                    message = f.read()
                completed = subprocess.run(
                    [WINE_RUN, os.path.join(folder, "torvane.exe"), "config.xml", "debug",
                     "torvane.log"], cwd=folder, input=message, capture_output=True,
                    timeout=300, check=False)
                with open(log, "rb") as f:
                    lines = parse_log(f.read().decode("utf-8", "replace"))
                self.assertEqual(completed.returncode, 0, "\n".join(texts(lines)))
                (post,) = self.posts_since(number)
                self.assertEqual(len(post.uploads), len(tempnames(post.xml)))
                self.assertSpoolEmpty(lines)

    def test_https_to_localhost_with_a_test_authority(self):
        """Schannel checks the receiver's certificate against the configured
        CA file; wine's Schannel matches host names only, so the URL names
        localhost. An unknown authority fails the post. The reply carries a
        Content-Length: wine's Schannel does not see the close_notify that
        ends a reply without one, and takes the close for a broken one."""
        self.receiver.stop()
        self.receiver = Receiver(self.path("received-tls"),
                                 env={"TORVANE_RECEIVER_USER": USER,
                                      "TORVANE_RECEIVER_PASSWORD": PASSWORD})
        self.addCleanup(self.receiver.stop)
        certs = make_certificates(self.path("tls"),
                                  names="DNS:localhost,IP:127.0.0.1")
        tunnel = Tunnel(self.path("tls"), certs, self.receiver.port)
        self.addCleanup(tunnel.stop)
        with open(SAMPLES[0], "rb") as f:
            message = f.read()
        other = make_certificates(self.path("other-ca"))
        cases = [("trusted authority", certs.ca, 0, 1),
                 ("unknown authority", other.ca, 70, 0)]
        for name, cainfo, want_status, want_posts in cases:
            with self.subTest(name):
                before = len(self.receiver.posts())
                config = self.windows_config(
                    keys=[self.key(tunnel.url("length=1", host="localhost"))],
                    ssl={"cainfo": winpath(cainfo), "verify": 2})
                status, log = self.run_windows(config, message)
                self.assertEqual(status, want_status, "\n".join(texts(log)))
                self.assertEqual(len(self.posts_since(before)), want_posts)
                for entry in os.listdir(self.spool):  # a kept copy
                    os.unlink(os.path.join(self.spool, entry))

    def test_substitute_byte_and_fifty_mebibytes_arrive_whole(self):
        """A 0x1A byte (end of file to a text-mode reader) and a 50 MiB
        attachment reach the receiver byte for byte."""
        text = b"before\x1aafter the substitute byte\r\n"
        data = os.urandom(50 << 20)
        encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
        message = (b"From: a@example.org\r\nSubject: big\r\n"
                   b"MIME-Version: 1.0\r\n"
                   b"Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                   b"--b\r\nContent-Type: text/plain\r\n\r\n" + text +
                   b"--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
                   b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded +
                   b"--b--\r\n")
        status, log = self.run_windows(self.windows_config(), message)
        self.assertEqual(status, 0, "\n".join(texts(log)))
        (post,) = self.posts_since(0)
        paths = tempnames(post.xml)
        by_path = {u.field.encode(): u.data for u in post.uploads}
        self.assertEqual(by_path[paths[0]], text)
        joined = b"".join(by_path[p] for p in paths[1:])
        self.assertEqual(len(joined), len(data))
        self.assertEqual(hashlib.sha256(joined).digest(),
                         hashlib.sha256(data).digest())
        self.assertSpoolEmpty(log)

    def test_pop3_collection_from_dovecot(self):
        """Two messages collected from Dovecot and delivered, then deleted on
        the server."""
        server = Dovecot({"alice": "secret"})
        self.addCleanup(server.stop)
        with open(SAMPLES[0], "rb") as f:
            first = f.read()
        second = first.replace(b"Subject:", b"Subject: second", 1)
        server.add_messages("alice", [first, second])
        mailbox = {"host": "127.0.0.1", "port": server.port, "user": "alice",
                   "password": "secret"}
        status, log = self.run_windows(self.windows_config(pop3=[mailbox]))
        self.assertEqual(status, 0, "\n".join(texts(log)))
        posts = self.posts_since(0)
        self.assertEqual(len(posts), 2)
        self.assertIn(b"second", posts[1].xml)
        self.assertEqual(server.messages("alice"), [])

    def test_mailbox_tls_against_dovecot(self):
        """POP3S, STLS and IMAPS through OpenSSL against Dovecot with a test
        CA: verified with the CA as cainfo; refused with another CA, for a
        host name the certificate does not carry (stunnel with the other
        CA's certificate for 127.0.0.1 only, reached as localhost), and with
        no cainfo, when the trust anchors are the Windows ROOT store (wine
        fills it from the host's certificates, which do not hold the test
        CA). A refused mailbox keeps its message and sees no login."""
        pki = self.path("pki")
        certs = make_certificates(os.path.join(pki, "good"),
                                  names="DNS:localhost,IP:127.0.0.1")
        other = make_certificates(os.path.join(pki, "other"))
        server = Dovecot({"alice": "secret"}, certs=certs, imap=True)
        self.addCleanup(server.stop)
        tunnel = Tunnel(os.path.join(pki, "other"), other, server.port)
        self.addCleanup(tunnel.stop)
        with open(SAMPLES[0], "rb") as f:
            sample = f.read()
        good, wrong = {"cainfo": winpath(certs.ca)}, {"cainfo": winpath(other.ca)}
        pop3s = {"tls": "pop3s", "port": server.pop3s_port}
        refused = "csocket_tls_start(): TLS handshake with %s failed: certificate verify failed: %s"
        issuer = "unable to get local issuer certificate"
        cases = [
            # name, mailbox kind, entry overrides, ssl settings, the ERROR line
            ("pop3s verified", "pop3", pop3s, good, None),
            ("stls verified", "pop3", {"tls": "starttls", "port": server.port}, good, None),
            ("imaps verified", "imap", {"tls": "imaps", "port": server.imaps_port}, good, None),
            ("pop3s, wrong CA", "pop3", pop3s, wrong, refused % ("127.0.0.1", issuer)),
            ("stls, wrong CA", "pop3", {"tls": "starttls", "port": server.port}, wrong,
             refused % ("127.0.0.1", issuer)),
            ("host name mismatch", "pop3",
             {"tls": "pop3s", "host": "localhost", "port": tunnel.port}, wrong,
             refused % ("localhost", "hostname mismatch")),
            ("Windows ROOT store", "pop3", pop3s, None, refused % ("127.0.0.1", issuer)),
        ]
        for name, kind, overrides, ssl, error in cases:
            with self.subTest(name):
                token = b"tls " + name.encode()
                server.add_messages("alice", [sample.replace(
                    b"Subject:", b"Subject: " + token, 1)])
                entry = {"host": "127.0.0.1", "user": "alice", "password": "secret"}
                entry.update(overrides)
                before = len(self.receiver.posts())
                if kind == "imap":
                    body = "".join(f"    <{k} value=\"{v}\" />\n" for k, v in entry.items())
                    config = self.windows_config(ssl=ssl, extra=f"  <imap>\n{body}  </imap>\n")
                else:
                    config = self.windows_config(ssl=ssl, pop3=[entry])
                status, log = self.run_windows(config)
                posts = self.posts_since(before)
                if error is None:
                    self.assertEqual(status, 0, "\n".join(texts(log)))
                    self.assertEqual(len(posts), 1)
                    self.assertIn(token, posts[0].xml)
                    self.assertTrue(any(t.startswith("csocket_tls_start(): TLSv1.")
                                        and t.endswith("certificate verified")
                                        for t in texts(log, "DEBUG")), "\n".join(texts(log)))
                    self.assertEqual(server.messages("alice"), [])
                else:
                    self.assertEqual(status, 70, "\n".join(texts(log)))
                    self.assertEqual(posts, [])
                    self.assertIn(error, texts(log, "ERROR"))
                    self.assertNotIn("cpop3_user(): sending user", texts(log))
                    self.assertEqual(len(server.messages("alice")), 1)
                    server.drain("alice")
                if ssl is None:
                    loaded = [t for t in texts(log, "DEBUG") if t.startswith(
                        "csocket_tls_system_trust(): ")]
                    self.assertEqual(len(loaded), 1, "\n".join(texts(log)))
                    self.assertGreater(int(loaded[0].split()[1]), 0, loaded)
                # The mailboxes' states and the lock stay; no message file.
                self.assertEqual([n for n in os.listdir(self.spool)
                                  if n.startswith(("torvmail_", "torvmime_", "torvkept_"))],
                                 [], "\n".join(texts(log)))

if __name__ == "__main__":
    unittest.main()
