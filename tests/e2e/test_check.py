"""torvane --check: a configuration read as a run reads it, one line per
problem with the file and line, 0 when nothing is wrong and 78 otherwise;
and the WARN lines a run logs for names nothing reads.
"""

import os
import re
import unittest

from torvane_e2e import SOURCE, TorvaneCase, run_torvane, texts
from torvane_e2e.dovecot import Dovecot
from torvane_e2e.receiver import Receiver
from torvane_e2e.tls import make_certificates

# A configuration whose every line is known: {global} and {extra} are
# replaced by the case's own elements (on lines 6 and 8).
BASE = """<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <global>
    <tmp_dir value="{spool}/" />
    <libcurl value="{libcurl}" />
    {global_}
  </global>
  {extra}
  <key><parser url="http://127.0.0.1:8080/r.php" user="u" password="p" /></key>
</configuration>
"""

NO_LIBRARY = ("DL: the libcurl setting /nowhere/libcurl.so.9 cannot be "
              "loaded: /nowhere/libcurl.so.9: cannot open shared object "
              "file: No such file or directory")


class CheckTest(TorvaneCase):

    def check(self, *args):
        result = run_torvane(None, args=["--check", *args], cwd=self.tmp)
        return result.returncode, result.stdout.decode().splitlines()

    def config(self, global_="", extra="", spool=None,
               libcurl="libcurl.so.4"):
        path = self.path("config.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(BASE.format(spool=spool or self.spool, libcurl=libcurl,
                                global_=global_, extra=extra))
        return path

    def test_the_example_configuration_passes(self):
        # Every element the example documents is one the readers know;
        # only its temporary directory is this test's own.
        with open(os.path.join(SOURCE, "examples", "config.xml"),
                  encoding="utf-8") as f:
            example = f.read()
        example, replaced = re.subn(r'<tmp_dir value="[^"]*"',
                                    f'<tmp_dir value="{self.spool}/"', example)
        self.assertEqual(replaced, 1)
        path = self.path("example.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(example)
        self.assertEqual(self.check(path), (0, [f"{path}: OK"]))
        self.assertEqual(self.check(path, self.log_path), (0, [f"{path}: OK"]))
        self.assertEqual(run_torvane(None, args=["-t", path])[0], 0)

    def test_each_problem_is_one_line_with_file_and_line(self):
        spool = self.spool
        cases = [
            ("misspelled element", {"global_": '<tmpdir value="/x/" />'},
             ["6: unknown element <tmpdir> in <global>, ignored; did you mean "
              "tmp_dir?"]),
            ("misspelled attribute", {"global_": '<keep_days valeu="3" />'},
             ["6: unknown attribute valeu of <global/keep_days>, ignored; did "
              "you mean value?",
              '6: <keep_days> has no value attribute (a setting is written '
              '<keep_days value="..." />): the default stays']),
            ("setting in the wrong group",
             {"extra": '<debug><keep_days value="3" /></debug>'},
             ["8: unknown element <keep_days> in <debug>, ignored; keep_days "
              "is read in <global>"]),
            ("value out of range", {"global_": '<log_mode value="0644" />'},
             ['6: log_mode "0644" is not 0600, 0620, 0640 or 0660, using '
              "0600"]),
            ("tmp_dir missing", {"spool": spool + "/none"},
             [f"4: tmp_dir {spool}/none does not exist: no message can be "
              "stored"]),
            ("library not loadable", {"libcurl": "/nowhere/libcurl.so.9"},
             [f"5: {NO_LIBRARY}",
              "5: DL: the default HTTP library ./libcurl.so.2 cannot be "
              "loaded: ./libcurl.so.2: cannot open shared object file: No "
              "such file or directory"]),
            ("CA file missing",
             {"extra": '<ssl><cainfo value="/nowhere/ca.pem" /></ssl>'},
             ["8: ssl cainfo /nowhere/ca.pem cannot be read: No such file or "
              "directory"]),
            ("delivery entry without password",
             {"extra": '<key><parser url="http://127.0.0.1:1/" user="u" /></key>'},
             ["8: <parser> has no password attribute: the entry is skipped for "
              "every message"]),
            ("mailbox without TLS",
             {"extra": '<pop3><host value="192.0.2.1" /><user value="in" />'
                       '<password value="p" /></pop3>'},
             ["8: <pop3> in@192.0.2.1: tls none sends the password in the "
              "clear to another host; set tls pop3s or starttls"]),
        ]
        for name, settings, want in cases:
            with self.subTest(name):
                path = self.config(**settings)
                self.assertEqual(self.check(path),
                                 (78, [f"{path}:{line}" for line in want]))

    def test_spool_log_folder_and_file_problems(self):
        path = self.config()
        self.assertEqual(self.check(path), (0, [f"{path}: OK"]))
        self.assertEqual(self.check(path, "/nowhere/log.txt"),
                         (78, [f"{path}: the log folder /nowhere does not "
                               "exist"]))
        os.chmod(self.spool, 0o777)
        status, lines = self.check(path)
        self.assertEqual(status, 78)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(
            f"{path}:4: tmp_dir {self.spool} is not safe to use: it is "
            "writable by its group or others"), lines)
        os.chmod(self.spool, 0o700)
        with open(path, "w", encoding="utf-8") as f:
            f.write("<configuration>\n<global>\n</globl>\n")
        self.assertEqual(self.check(path), (78, [f"{path}:3: mismatched tag"]))
        missing = self.path("none.xml")
        self.assertEqual(self.check(missing),
                         (78, [f"{missing}: No such file or directory"]))

    def test_wrong_command_lines(self):
        for args in (["--check"], ["--check", "a", "b", "c"],
                     ["-t"]):
            with self.subTest(args):
                result = run_torvane(None, args=args, cwd=self.tmp)
                self.assertEqual(result.returncode, 64)
                self.assertIn("--check", result.stderr)

    def test_a_run_with_an_unusable_configuration_says_why_on_stdout(self):
        # What a mail transfer agent puts into its bounce: no path.
        path = self.path("config.xml")
        for text, want in [
                ("<configuration>\n<global>\n</globl>\n",
                 b"torvane: the configuration cannot be read: mismatched tag "
                 b"(line 3)\n"),
                ("<settings />\n", b"torvane: the configuration cannot be used: "
                                    b"its document element is not configuration\n")]:
            with self.subTest(want):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                result = self.run_torvane(path, stdin=b"Subject: x\n\nx\n")
                self.assertEqual((result.returncode, result.stdout), (70, want))

    def test_a_run_warns_about_names_nothing_reads(self):
        path = self.config(global_='<tmpdir value="/x/" />',
                           extra='<key><parser url="http://127.0.0.1:1/" '
                                 'user="u" password="p" pasword="p" /></key>')
        result = self.run_torvane(path, level="warn", stdin=b"Subject: x\n\nx\n")
        warnings = [t for t in texts(result.log, "WARN") if t.startswith("XML: ")]
        self.assertEqual(warnings, [
            f"XML: {path}:6: unknown element <tmpdir> in <global>, ignored; "
            "did you mean tmp_dir?",
            f"XML: {path}:8: unknown attribute pasword of <key/parser>, "
            "ignored; did you mean password?"])


class ConnectTest(TorvaneCase):
    """--connect against a real Dovecot (POP3S, STLS, IMAPS) and the PHP
    receiver: each mailbox and parser gets one line, nothing is fetched,
    flagged or stored."""

    def setUp(self):
        super().setUp()
        certs = make_certificates(self.path("pki"))
        self.ca = certs.ca
        self.dovecot = Dovecot({"alice": "secret"}, certs=certs, imap=True)
        self.addCleanup(self.dovecot.stop)
        self.dovecot.add_messages("alice", [b"Subject: stays\r\n\r\nbody\r\n"])
        self.receiver = Receiver(self.path("received"),
                                 env={"TORVANE_RECEIVER_USER": "torvane",
                                      "TORVANE_RECEIVER_PASSWORD": "pw"})
        self.addCleanup(self.receiver.stop)

    def config(self, bad_ones):
        d = self.dovecot
        mailboxes = [
            ("pop3", "pop3s", d.pop3s_port, "secret"),
            ("imap", "imaps", d.imaps_port, "secret"),
        ]
        parsers = [("pw", "")]
        if bad_ones:
            mailboxes.append(("pop3", "starttls", d.port, "wrong"))
            parsers.append(("wrong", ""))
        body = "".join(
            f'<{kind}><host value="127.0.0.1" /><tls value="{tls}" />'
            f'<port value="{port}" /><user value="alice" />'
            f'<password value="{password}" /></{kind}>\n'
            for kind, tls, port, password in mailboxes)
        body += "".join(
            f'<key><parser url="{self.receiver.url()}" user="torvane" '
            f'password="{password}" /></key>\n' for password, _ in parsers)
        path = self.path("connect.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'<configuration>\n<global><tmp_dir value="{self.spool}/" />'
                    '<libcurl value="libcurl.so.4" /></global>\n'
                    f'<ssl><cainfo value="{self.ca}" /></ssl>\n{body}</configuration>\n')
        return path

    def connect(self, path):
        result = run_torvane(None, args=["--check", "--connect", path],
                             cwd=self.tmp)
        return result.returncode, result.stdout.decode().splitlines()

    def test_every_mailbox_and_parser_is_tried_and_nothing_touched(self):
        d = self.dovecot
        path = self.config(bad_ones=True)
        status, lines = self.connect(path)
        self.assertEqual(status, 78, lines)
        url = self.receiver.url()
        self.assertEqual(lines[:2], [
            f"{path}:7: ok: parser {url}: the test post was accepted",
            f'{path}:8: parser {url}: the test post was refused "wrong user '
            'or password"'])
        self.assertEqual(lines[2], f"{path}: ok: pop3 alice@127.0.0.1:"
                                   f"{d.pop3s_port}: TLS, logged in, 1 messages")
        self.assertTrue(lines[3].startswith(
            f"{path}: pop3 alice@127.0.0.1:{d.port}: the login was refused: "),
            lines)
        self.assertEqual(lines[4:], [
            f"{path}: ok: imap alice@127.0.0.1:{d.imaps_port}/INBOX: TLS, "
            "logged in, folder selected, 1 messages"])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual(os.listdir(self.spool), [])

        path = self.config(bad_ones=False)
        status, lines = self.connect(path)
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[-1], f"{path}: OK")
        self.assertEqual(sum(1 for l in lines if ": ok: " in l), 3, lines)

    def test_a_tls_mismatch_hints_at_the_tls_setting(self):
        # A plain session to the TLS port gets no greeting; a TLS session
        # to the plain port reads the greeting as a TLS record.
        d = self.dovecot
        no_greeting = ("(the server sent no greeting: a port that expects TLS "
                       "from the first byte needs tls {})")
        plain_text = ("(the server answered in plain text: a plain port needs "
                      "tls starttls (port {}) or none)")
        cases = [
            ("pop3", "none", d.pop3s_port, no_greeting.format("pop3s (port 995)")),
            ("pop3", "pop3s", d.port, plain_text.format(110)),
            ("imap", "none", d.imaps_port, no_greeting.format("imaps (port 993)")),
            ("imap", "imaps", d.imap_port, plain_text.format(143)),
        ]
        for kind, tls, port, hint in cases:
            with self.subTest(kind=kind, tls=tls):
                path = self.path("mismatch.xml")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f'<configuration><global><tmp_dir value="{self.spool}/" />'
                            '<pop3_timeout value="2" /><imap_timeout value="2" />'
                            '<libcurl value="libcurl.so.4" /></global>'
                            f'<ssl><cainfo value="{self.ca}" /></ssl>'
                            f'<{kind}><host value="127.0.0.1" /><tls value="{tls}" />'
                            f'<port value="{port}" /><user value="alice" />'
                            f'<password value="secret" /></{kind}>'
                            f'<key><parser url="{self.receiver.url()}" user="torvane" '
                            'password="pw" /></key></configuration>\n')
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                result = self.run_torvane(path, level="error")
                self.assertEqual(result.returncode, 70, result.log)
                errors = [t for t in texts(result.log, "ERROR")
                          if t.startswith(kind.upper() + ": alice@127.0.0.1:")]
                self.assertTrue(errors and errors[-1].endswith(hint),
                                (errors, hint))
                status, lines = self.connect(path)
                self.assertEqual(status, 78)
                self.assertTrue(lines[-1].endswith(hint), lines)
        self.assertEqual(len(self.dovecot.messages("alice")), 1)

    def test_nothing_is_tried_with_a_problem(self):
        path = self.config(bad_ones=False)
        with open(path, encoding="utf-8") as f:
            text = f.read().replace("<global>", "<global><tmpdir value='x' />")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        status, lines = self.connect(path)
        self.assertEqual(status, 78)
        self.assertEqual(lines[-1], f"{path}: --connect: nothing was tried; "
                                    "mend the problems above first")
        self.assertFalse([l for l in lines if ": ok: " in l], lines)


if __name__ == "__main__":
    unittest.main()
