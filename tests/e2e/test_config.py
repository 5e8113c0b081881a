"""The configuration file: loading, its failures and the setting lines."""

import os
import unittest

from torvane_e2e import (NO_VALUE, SOURCE, SYSTEM_LIBCURL, TorvaneCase,
                         stored_files)

LOADING = [
    ("DEBUG", "XML: Starting XML config file parsing"),
    ("DEBUG", "XML: Creating XML DOM Variable"),
    ("DEBUG", "XML: XML DOM Variable Created"),
]
CHECKS = [
    ("DEBUG", "XML: XML Config file loaded"),
    ("DEBUG", "XML: Checking for first XML Config element"),
    ("DEBUG", "XML: Found first XML Config element"),
    ("DEBUG", "XML: Loading information from XML Config file"),
    ("DEBUG", "XML: -- Checking for the 'configuration' node"),
]
CONFIG_ERROR = ("FATAL", "XML: XML Config file error, shutting down.")
NO_TMP_DIR = ("WARN",
              "tmp_dir not found in xml config file, using current directory")


def slash_warning(directory):
    return ("WARN", "XML: Trailing slash was not on the tmp_dir element. "
                    f"I added one! ({directory})")


class ConfigFileFailureTest(TorvaneCase):
    """A configuration that cannot be used ends the run with status 70,
    without reading standard input and without "Shutting Down"."""

    def check_failed(self, result, expected_lines):
        self.assertEqual(result.returncode, 70, result.stderr)
        self.assertInOrder(result.log, expected_lines)
        self.assertNotIn(("MARK", "Shutting Down"), result.log)
        self.assertNotIn(("MARK", "Parser is in PIPE mode, waiting for input"),
                         result.log)
        self.assertEqual(stored_files(self.spool), [])
        self.assertEqual(stored_files(self.tmp), [])

    def test_unreadable_configuration(self):
        deep = "<a>" * 200 + "</a>" * 200
        cases = [
            ("missing file", None,
             [("FATAL", "XML: xml_read_file():  No such file or directory")]),
            ("not XML", "this is not XML\n",
             [("FATAL", "XML: xml_read_file(), syntax error: line 1")]),
            ("empty", "",
             [("FATAL", "XML: xml_read_file(), no element found: line 1")]),
            ("mismatched tag", "<configuration>\n<global>\n</debug>\n",
             [("FATAL", "XML: xml_read_file(), mismatched tag: line 3")]),
            # Deeper than the reader's open-element limit: refused whole.
            ("nested too deep", f"<configuration>{deep}</configuration>", []),
        ]
        for name, content, reader_lines in cases:
            with self.subTest(name):
                path = self.path(f"{name}.xml")
                if content is not None:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(content)
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                result = self.run_torvane(path, stdin=b"Subject: x\n\nbody\n")
                self.check_failed(result, LOADING + [
                    ("DEBUG", f"XML: Loading the XML Config file {path[:80]}")
                ] + reader_lines + [CONFIG_ERROR])
                self.assertEqual(result.log[-1], CONFIG_ERROR)
                self.assertNotIn(("DEBUG", "XML: XML Config file loaded"),
                                 result.log)

    def test_wrong_document_element(self):
        config = self.write_config(root="Configuration")
        result = self.run_torvane(config, stdin=b"Subject: x\n\nbody\n")
        self.check_failed(result, CHECKS + [
            ("FATAL", "XML: -- 'configuration' node not found")])
        self.assertEqual(result.log[-1],
                         ("FATAL", "XML: -- 'configuration' node not found"))
        self.assertNotIn(NO_TMP_DIR, result.log)


class SettingLinesTest(TorvaneCase):
    """The log lines of the settings, seen on runs that end in pipe intake
    with empty input (so nothing after the configuration matters)."""

    def run_config(self, **settings):
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        result = self.run_torvane(self.write_config(**settings))
        self.assertEqual(result.returncode, 70)
        return result.log

    def setting_lines(self, log):
        start = log.index(("DEBUG", "XML: -- Checking for the 'configuration' node"))
        end = log.index(("MARK", "Parser is in PIPE mode, waiting for input"))
        return [line for line in log[start + 1:end] if line.level != "TRACE"]

    def test_tmp_dir_forms(self):
        spool = self.spool
        cases = [
            ("trailing slash", spool + "/", []),
            ("no trailing slash", spool, [slash_warning(spool + "/")]),
            ("no element", None, [NO_TMP_DIR]),
            ("element without value", NO_VALUE, []),
            ("empty value", "", []),
        ]
        for name, tmp_dir, warnings in cases:
            with self.subTest(name):
                log = self.run_config(tmp_dir=tmp_dir)
                self.assertEqual([l for l in self.setting_lines(log)
                                  if l.level == "WARN"], warnings)

    def test_lines_come_in_reading_order_with_defaults(self):
        log = self.run_config(tmp_dir=self.spool)
        self.assertEqual(self.setting_lines(log), [
            slash_warning(self.spool + "/"),
            ("DEBUG", "XML: setting the maximum number of POP3 emails to "
                      "download to 1024"),
            ("DEBUG", "XML: setting the pop3 timeout to 30 seconds"),
            ("DEBUG", "XML: setting the imap timeout to 30 seconds"),
            ("DEBUG", "XML: setting the poll interval of the long-running mode "
                      "to 300 seconds"),
            ("DEBUG", "XML: setting the maximum number of parts of an email "
                      "to 10000"),
            ("DEBUG", "XML: setting tempfail to 0"),
            ("DEBUG", "XML: setting the HTTP connect timeout to 30 seconds"),
            ("DEBUG", "XML: setting the HTTP stall timeout to 120 seconds"),
            ("DEBUG", "XML: setting the pop3 batch to 0 messages per session "
                      "(0: no limit)"),
            ("DEBUG", "XML: setting the days a kept POP3 email is offered again to 7 "
                      "(0: never offered again)"),
            ("DEBUG", "XML: setting the metrics file to none"),
            ("DEBUG", "XML: setting the mode of a new log file to 0600"),
            ("DEBUG", "XML: setting posting the envelope sender and recipient to 0"),
            ("DEBUG", "XML: setting posting the raw message to 0"),
            ("DEBUG", "XML: setting UTF-8 conversion of the document to 0"),
            ("DEBUG", "XML: setting posting the idempotency key to 0"),
            ("DEBUG", "XML: setting posting the spam verdict to 0"),
            ("DEBUG", "XML: setting posting the parts' own file names to 0"),
            ("DEBUG", "XML: setting the document form to xml"),
            ("DEBUG", "XML: setting the trusted authserv-ids to none"),
            ("DEBUG", "XML: setting the LMTP service to off"),
        ])
        self.assertInOrder(log, CHECKS)

    def test_http_deadlines_tempfail_and_max_parts(self):
        # (setting, value, want line); a value that is not a number of
        # seconds keeps the default with a WARN line.
        connect = "XML: setting the HTTP connect timeout to {} seconds"
        stall = "XML: setting the HTTP stall timeout to {} seconds"
        parts = "XML: setting the maximum number of parts of an email to {}"
        cases = [
            ("http_connect_timeout", "5", connect.format(5), None),
            ("http_connect_timeout", "0", connect.format(0), None),
            ("http_connect_timeout", " +7s", connect.format(7), None),
            ("http_connect_timeout", "-3", connect.format(30),
             'XML: http_connect_timeout value "-3" is not a number of '
             'seconds, using 30'),
            ("http_stall_timeout", "abc", stall.format(120),
             'XML: http_stall_timeout value "abc" is not a number of '
             'seconds, using 120'),
            ("http_stall_timeout", NO_VALUE, stall.format(120), None),
            ("tempfail", "1", "XML: setting tempfail to 1", None),
            ("tempfail", "yes", "XML: setting tempfail to 0", None),
            ("max_parts", "250", parts.format("250"), None),
            ("max_parts", "0", parts.format("0 (no limit)"), None),
            ("max_parts", "-5", parts.format("0 (no limit)"), None),
        ]
        for name, value, want, warning in cases:
            with self.subTest(name=name, value=value):
                lines = self.setting_lines(
                    self.run_config(global_settings={name: value}))
                self.assertIn(("DEBUG", want), lines)
                warnings = [l.text for l in lines if l.level == "WARN"]
                self.assertEqual(warnings, [warning] if warning else [])

    def test_document_form(self):
        # (value, form in force, WARN line); the words are case-sensitive.
        cases = [("json", "json", None), ("xml", "xml", None), (NO_VALUE, "xml", None),
                 ("JSON", "xml", 'XML: document "JSON" is neither xml nor json, using xml'),
                 ("", "xml", 'XML: document "" is neither xml nor json, using xml')]
        for value, want, warning in cases:
            with self.subTest(value=value):
                lines = self.setting_lines(self.run_config(global_settings={"document": value}))
                self.assertIn(("DEBUG", f"XML: setting the document form to {want}"), lines)
                self.assertEqual([l.text for l in lines if l.level == "WARN"],
                                 [warning] if warning else [])

    def test_pop3_batch(self):
        for value, want, warned in [("5", 5, False), ("-3", 0, True), ("x", 0, False)]:
            with self.subTest(value=value):
                log = self.run_config(global_settings={"pop3_batch": value})
                self.assertIn(("DEBUG", f"XML: setting the pop3 batch to {want} "
                                        "messages per session (0: no limit)"), log)
                self.assertEqual(("WARN", "XML: pop3_batch -3 is negative, using 0")
                                 in log, warned)

    def test_keep_days(self):
        for value, want, warned in [("3", 3, False), ("0", 0, False), ("-2", 0, True)]:
            with self.subTest(value=value):
                log = self.run_config(global_settings={"keep_days": value})
                self.assertIn(("DEBUG", f"XML: setting the days a kept POP3 email is offered "
                                        f"again to {want} (0: never offered again)"), log)
                self.assertEqual(("WARN", "XML: keep_days -2 is negative, using 0") in log,
                                 warned)

    def test_pop3_timeout(self):
        for value, want in [("0", 30), ("-5", 30), ("abc", 30), ("1", 1),
                            (" +45s", 45), (NO_VALUE, 30)]:
            with self.subTest(value=value):
                log = self.run_config(global_settings={"pop3_timeout": value})
                self.assertIn(("DEBUG", "XML: setting the pop3 timeout to "
                                        f"{want} seconds"), log)

    def test_imap_timeout_and_poll_interval(self):
        for name, text, default in [
                ("imap_timeout", "the imap timeout", 30),
                ("poll_interval", "the poll interval of the long-running mode", 300)]:
            for value, want in [("0", default), ("-5", default), ("7", 7),
                                (NO_VALUE, default)]:
                with self.subTest(name=name, value=value):
                    log = self.run_config(global_settings={name: value})
                    self.assertIn(("DEBUG", f"XML: setting {text} to {want} seconds"), log)

    def test_max_pop3_messages(self):
        for value, want in [("0", 0), ("-1", -1), ("12abc", 12), ("x", 0),
                            ("2", 2)]:
            with self.subTest(value=value):
                log = self.run_config(
                    global_settings={"max_pop3_messages": value})
                self.assertIn(("DEBUG", "XML: setting the maximum number of "
                                        f"POP3 emails to download to {want}"),
                              log)

    def test_libcurl_shorter_than_eight_characters_is_ignored(self):
        for value, logged in [("libc.so", False), ("libcurl2", True),
                              (SYSTEM_LIBCURL, True)]:
            with self.subTest(value=value):
                log = self.run_config(global_settings={"libcurl": value})
                line = ("DEBUG", f"XML: setting the libcurl location to {value}")
                self.assertEqual(line in log, logged)
                self.assertEqual(
                    [l for l in self.setting_lines(log)
                     if "libcurl" in l.text], [line] if logged else [])


class LogFileModeTest(TorvaneCase):
    """A log file torvane creates is private to its owner unless log_mode
    widens it to the group; an existing log file keeps its mode."""

    def test_mode_of_new_and_existing_log_files(self):
        def refused(value):
            return [("WARN", f"XML: log_mode \"{value}\" is not 0600, 0620, "
                             "0640 or 0660, using 0600")]
        # (name, log_mode setting, mode of an existing file or None, umask,
        #  want file mode, want mode in the DEBUG line, want WARN lines)
        cases = [
            ("new, default", None, None, 0o022, 0o600, 0o600, []),
            ("new, open umask", None, None, 0o000, 0o600, 0o600, []),
            ("new, group read", "0640", None, 0o022, 0o640, 0o640, []),
            ("new, group read and write", "660", None, 0o077, 0o660, 0o660,
             []),
            ("existing 0644 kept", None, 0o644, 0o022, 0o644, 0o600, []),
            ("existing 0604 kept with log_mode", "0640", 0o604, 0o022, 0o604,
             0o640, []),
            ("rights for others refused", "0644", None, 0o022, 0o600, 0o600,
             refused("0644")),
            ("not octal", "rw-r-----", None, 0o022, 0o600, 0o600,
             refused("rw-r-----")),
            ("owner without write", "0440", None, 0o022, 0o600, 0o600,
             refused("0440")),
        ]
        for (name, setting, existing, umask, want_mode, want_logged,
             want_warnings) in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                if existing is not None:
                    with open(self.log_path, "w", encoding="utf-8"):
                        pass
                    os.chmod(self.log_path, existing)
                config = self.write_config(
                    global_settings={"log_mode": setting})
                old_umask = os.umask(umask)
                try:
                    result = self.run_torvane(config)
                finally:
                    os.umask(old_umask)
                self.assertEqual(result.returncode, 70)  # empty input
                got_mode = os.stat(self.log_path).st_mode & 0o777
                self.assertEqual(got_mode, want_mode,
                                 f"got {got_mode:o}, want {want_mode:o}")
                self.assertEqual(
                    [l for l in result.log if l.level == "WARN" and
                     "log_mode" in l.text], want_warnings)
                self.assertIn(("DEBUG", "XML: setting the mode of a new log "
                                        f"file to {want_logged:04o}"),
                              result.log)


class TemplatesTest(TorvaneCase):
    """Where the stored message lands. With no delivery entry and no usable
    HTTP library (there is no ./libcurl.so.2 in the working directory) the
    run fails after intake and the stored message stays."""

    def test_stored_message_lands_in_the_temporary_directory(self):
        cases = [
            ("with slash", self.spool + "/", self.spool),
            ("without slash", self.spool, self.spool),
            ("no tmp_dir", None, self.tmp),
            ("empty tmp_dir", "", self.tmp),
        ]
        for name, tmp_dir, where in cases:
            with self.subTest(name):
                for directory in (self.spool, self.tmp):
                    for stored in stored_files(directory):
                        os.unlink(os.path.join(directory, stored))
                config = self.write_config(tmp_dir=tmp_dir,
                                           global_settings={"libcurl": "libc.so"})
                result = self.run_torvane(config, stdin=b"Subject: t\n\nx\n")
                self.assertEqual(result.returncode, 70)
                self.assertIn(("MARK", "Shutting Down"), result.log)
                self.assertEqual(len(stored_files(where)), 1)
                name_ = stored_files(where)[0]
                self.assertRegex(name_, r"^torvmail_[A-Za-z0-9]{6}$")
                other = self.tmp if where == self.spool else self.spool
                self.assertEqual(stored_files(other), [])


class ModeTest(TorvaneCase):

    def test_example_configuration_is_read_whole(self):
        example = os.path.join(SOURCE, "examples", "config.xml")
        result = self.run_torvane(example, stdin=b"")
        self.assertInOrder(result.log, CHECKS + [
            ("DEBUG", "XML: setting the maximum number of POP3 emails to "
                      "download to 1024"),
            ("DEBUG", "XML: setting the pop3 timeout to 30 seconds"),
            ("DEBUG", f"XML: setting the libcurl location to {SYSTEM_LIBCURL}"),
            ("MARK", "Parser is in PIPE mode, waiting for input")])
        self.assertNotIn(CONFIG_ERROR, result.log)
        self.assertNotIn("WARN", {line.level for line in result.log})
        # The example's tmp_dir (/var/spool/torvane/) is missing on a test
        # machine: the temporary directory cannot be written, which its
        # tempfail setting makes a deferral. Where it exists, the empty
        # input ends with 70.
        want = 70 if os.path.isdir("/var/spool/torvane") else 75
        self.assertEqual(result.returncode, want)

    def test_pop3_element_without_usable_entry_selects_pop3_mode(self):
        # An entry without host makes no session, yet the run is in POP3 mode:
        # standard input is not read, and no message means status 0.
        config = self.write_config(pop3=[{"port": "110"}],
                                   global_settings={"libcurl": SYSTEM_LIBCURL})
        result = self.run_torvane(config, stdin=b"Subject: x\n\nnot read\n")
        self.assertInOrder(result.log, [("MARK", "Parser is in POP3 mode."),
                                        ("MARK", "Shutting Down")])
        self.assertNotIn(("MARK", "Parser is in PIPE mode, waiting for input"),
                         result.log)
        self.assertEqual(result.log[-1], ("MARK", "Shutting Down"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(stored_files(self.spool), [])


if __name__ == "__main__":
    unittest.main()


class TemporaryDirectoryTrustTest(TorvaneCase):
    """tmp_dir must be the running user's (or root's) and not writable by
    others unless sticky, also behind a symbolic link; otherwise nothing is
    stored and the run ends with 70, or 75 in pipe mode with tempfail."""

    def test_unsafe_directories_are_refused(self):
        other = self.path("other-users")
        os.mkdir(other)
        os.chown(other, 65534, 65534)
        mine = self.path("mine")
        os.mkdir(mine, 0o700)
        cases = [
            # name, mode of the directory (None: a link instead), link target,
            # tempfail, wanted status, wanted reason (None: accepted)
            ("writable by others", 0o777, None, 0, 70,
             "it is writable by its group or others and not sticky"),
            ("writable by the group", 0o770, None, 1, 75,
             "it is writable by its group or others and not sticky"),
            ("sticky and world-writable", 0o1777, None, 0, None, None),
            ("private", 0o700, None, 0, None, None),
            ("link to another user's folder", None, other, 1, 75,
             "it belongs to another user (the target of its symbolic link)"),
            ("link to a folder of mine", None, mine, 0, None, None),
        ]
        for name, mode, target, tempfail, want_status, want_reason in cases:
            with self.subTest(name):
                spool = self.path(name.replace(" ", "-"))
                if target is None:
                    os.mkdir(spool)
                    os.chmod(spool, mode)
                else:
                    os.symlink(target, spool)
                config = self.write_config(
                    tmp_dir=spool + "/",
                    global_settings={"libcurl": "libc.so", "tempfail": tempfail})
                result = self.run_torvane(config, stdin=b"Subject: t\n\nx\n",
                                          log=self.path(f"{spool}.log"))
                stored = stored_files(target or spool)
                if want_reason is None:
                    # Accepted: stored, then failed for want of a library.
                    self.assertEqual(len(stored), 1)
                    self.assertNotLogged(result.log, "is not safe to use")
                    for left in stored:
                        os.unlink(os.path.join(target or spool, left))
                    continue
                self.assertEqual(result.returncode, want_status)
                self.assertEqual(stored, [])
                reason = [line for line in result.log if line[0] == "ERROR"]
                self.assertEqual(len(reason), 1, result.log)
                self.assertIn(f"XML: tmp_dir {spool} is not safe to use: {want_reason}",
                              reason[0][1])
                self.assertIn(("MARK", f"Message -: - 0 bytes; exit {want_status}"),
                              result.log)


class SecretsTest(TorvaneCase):

    def test_url_credentials_never_reach_the_log(self):
        config = self.path("config.xml")
        with open(config, "w") as f:
            f.write('<configuration><global><tmp_dir value="%s/" />'
                    '<libcurl value="libc.so" /></global>'
                    '<key><parser url="http://alice:sekret99@127.0.0.1:9/p" '
                    'user="u" password="pw12345" secret="sig5678" /></key>'
                    '</configuration>' % self.spool)
        result = self.run_torvane(config, level="trace", stdin=b"Subject: t\n\nx\n")
        with open(self.log_path, "rb") as f:
            whole = f.read()
        self.assertIn(b'name="url" value="http://127.0.0.1:9/p"', whole)
        for secret in (b"sekret99", b"alice", b"pw12345", b"sig5678"):
            self.assertNotIn(secret, whole)
