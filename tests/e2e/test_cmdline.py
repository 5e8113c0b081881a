"""Command line, log opening, banner and level words of torvane."""

import os
import re
import subprocess
import time
import unittest

from torvane_e2e import (BIN, DUMP, LOG_PREFIX, VERSION, TorvaneCase, parse_stderr,
                         texts)

BANNER = [
    ("MARK", f"Torvane v. {VERSION} Starting"),
    ("DEBUG", None),  # the command line, checked separately
    ("DEBUG", "CMDLINE: Command line arguments check passed"),
    ("MARK", "Torvane Starting..."),
]


class CommandLineTest(TorvaneCase):

    def test_wrong_argument_count_prints_usage_and_creates_nothing(self):
        long_name = "/" + "n" * 120  # argv[0] is cut to 80 characters
        cases = [
            ("two", BIN, ["a", "b"]),
            ("four", BIN, ["a", "b", "c", "d"]),
            ("none", BIN, []),
            ("long argv[0]", long_name, ["a", "b"]),
        ]
        for name, argv0, args in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.tmp))
                result = subprocess.run([argv0] + args, executable=BIN,
                                        cwd=self.tmp, input=b"message\n",
                                        capture_output=True, check=False)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(
                    result.stderr.decode(),
                    f"CMDLINE: Usage: {argv0[:80]} xml_config_file "
                    "log_level log.txt \n")
                self.assertEqual(result.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                self.assertEqual(os.listdir(self.spool), [])

    def test_help_and_version(self):
        # (program, argument, want status, want on stdout)
        cases = [
            (BIN, "--help", 0, r"Usage: \S+ xml_config_file log_level log\.txt\n"
                               r"(.+\n)+"),
            (BIN, "--version", 0, rf"torvane {re.escape(VERSION)}\n"
                                  r"parser_version of the message document: 2\.x build 592\n"),
            (DUMP, "--help", 0, r"Usage: \S+ \[--utf8\] \[--json\] MESSAGE-FILE \[TMP-DIR\]\n(.+\n)+"),
            (DUMP, "--version", 0,
             rf"torvane-dump {re.escape(VERSION)}\n"
             r"parser_version of the message document: 2\.x build 592\n"),
        ]
        for program, argument, status, want in cases:
            with self.subTest(program=os.path.basename(program), arg=argument):
                result = subprocess.run([program, argument], cwd=self.tmp,
                                        capture_output=True, check=False)
                self.assertEqual(result.returncode, status)
                self.assertRegex(result.stdout.decode(), f"^{want}$")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(os.listdir(self.tmp), ["spool"])

    def test_other_single_words_are_wrong_command_lines(self):
        for args in (["-h"], ["--HELP"], ["--version", "x"], ["help"],
                     ["--help", "--version"]):
            with self.subTest(args=args):
                result = subprocess.run([BIN] + args, cwd=self.tmp,
                                        capture_output=True, check=False)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(re.fullmatch(
                    r"CMDLINE: Usage: \S+ xml_config_file log_level log\.txt \n",
                    result.stderr.decode()))
                self.assertEqual(os.listdir(self.tmp), ["spool"])

    def test_log_file_lines_carry_the_full_prefix(self):
        config = self.write_config()
        started = time.time()
        process = subprocess.Popen([BIN, config, "debug", self.log_path],
                                   cwd=self.tmp, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.communicate()
        ended = time.time()
        with open(self.log_path, encoding="utf-8") as f:
            raw = f.read().splitlines()
        banner = raw[:4]
        self.assertEqual(len(banner), 4, raw)
        for line, (level, text) in zip(banner, BANNER):
            match = LOG_PREFIX.match(line)
            self.assertIsNotNone(match, line)
            year, month, day, hour, minute, second, pid, name = match.groups()
            self.assertEqual(int(pid), process.pid)
            self.assertEqual(name.strip(), level)
            self.assertEqual(len(name), 5)
            stamp = time.mktime((int(year), int(month), int(day), int(hour),
                                 int(minute), int(second), 0, 0, -1))
            self.assertTrue(int(started) - 1 <= stamp <= ended + 1, line)
            if text is not None:
                self.assertEqual(line[match.end():], text)
        self.assertEqual(
            banner[1][LOG_PREFIX.match(banner[1]).end():],
            f"CMDLINE: Command line: {BIN[:80]} {config[:80]} debug")
        # Pipe mode with empty standard input ends in save_input.
        self.assertEqual(process.returncode, 70)

    def test_unopenable_log_file_falls_back_to_standard_error(self):
        config = self.write_config()
        result = self.run_torvane(config, level="debug",
                                  log="/no/such/dir/log")
        raw = result.stderr.splitlines()
        self.assertEqual(
            raw[0],
            'Could not log to file "/no/such/dir/log" - '
            '"No such file or directory"')
        lines = parse_stderr("\n".join(raw[1:]))
        for line, raw_line in zip(lines, raw[1:]):
            self.assertIsNotNone(line.level, raw_line)  # all in short form
            self.assertIsNone(LOG_PREFIX.match(raw_line))  # no process id
        self.assertEqual(
            lines[:5],
            [("ERROR", "Could not log to file, logging to stderr!"),
             ("MARK", f"Torvane v. {VERSION} Starting"),
             ("DEBUG", f"CMDLINE: Command line: {BIN[:80]} {config[:80]} "
                       "debug"),
             ("DEBUG", "CMDLINE: Command line arguments check passed"),
             ("MARK", "Torvane Starting...")])
        # The run goes on as usual: pipe mode, no input.
        self.assertIn(("MARK", "Parser is in PIPE mode, waiting for input"),
                      lines)
        self.assertEqual(lines[-3:], [
            ("FATAL", "****  END ERROR MESSAGE  ****"),
            ("MARK", "Message -: - 0 bytes; exit 70"),
            ("MARK", "Shutting Down")])
        # DEBUG is the level: the TRACE lines of the tree lookups stay out.
        self.assertNotIn("TRACE", {line.level for line in lines})
        self.assertEqual(result.returncode, 70)
        self.assertFalse(os.path.exists("/no/such/dir/log"))

    def test_level_word_decides_which_lines_reach_the_log(self):
        # No tmp_dir gives a WARN line, empty input a FATAL block; the tree
        # lookups trace at TRACE.
        config = self.write_config(tmp_dir=None)
        all_levels = ["MARK", "FATAL", "ERROR", "WARN", "DEBUG", "TRACE"]
        cases = [
            ("mark", "MARK"), ("none", "MARK"), ("x", "MARK"), ("", "MARK"),
            ("fatal", "FATAL"), ("E", "ERROR"), ("Warn", "WARN"),
            ("debug", "DEBUG"), ("D", "DEBUG"), ("trace", "TRACE"),
        ]
        for word, highest in cases:
            with self.subTest(word=word):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                result = self.run_torvane(config, level=word)
                self.assertEqual(result.returncode, 70)
                allowed = set(all_levels[:all_levels.index(highest) + 1])
                seen = {line.level for line in result.log}
                self.assertIsNone(
                    next((l for l in result.log if l.level is None), None))
                self.assertLessEqual(seen, allowed)
                self.assertIn("MARK", seen)
                self.assertIn(("MARK", "Torvane Starting..."), result.log)
                if "FATAL" in allowed:
                    self.assertIn(("FATAL", "the console/pipe."), result.log)
                if "WARN" in allowed:
                    self.assertIn(
                        ("WARN", "tmp_dir not found in xml config file, "
                                 "using current directory"), result.log)
                if "TRACE" in allowed:
                    self.assertIn("TRACE", seen)
                self.assertEqual(texts(result.log, "MARK")[:2],
                                 [f"Torvane v. {VERSION} Starting",
                                  "Torvane Starting..."])

    def test_log_file_is_appended_to(self):
        config = self.write_config()
        with open(self.log_path, "w", encoding="utf-8") as f:
            f.write("earlier line\n")
        self.run_torvane(config)
        self.run_torvane(config)
        lines = self.run_torvane(config).log
        self.assertEqual(lines[0], (None, "earlier line"))
        self.assertEqual(texts(lines).count("Torvane Starting..."), 3)


if __name__ == "__main__":
    unittest.main()
