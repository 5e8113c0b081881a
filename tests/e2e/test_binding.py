"""Binding of the HTTP library at run time: which file is loaded, the eight
entry points in their order, the version lines, and every failure leaving
the stored message in place.
"""

import os
import re
import subprocess
import unittest

from torvane_e2e import BIN, SOURCE, SYSTEM_LIBCURL, texts
from torvane_e2e.delivery import SIMPLE_MESSAGE, DeliveryCase

ENTRY_POINTS = ["curl_global_init", "curl_easy_init", "curl_easy_setopt",
                "curl_formadd", "curl_easy_perform", "curl_easy_cleanup",
                "curl_global_cleanup", "curl_version_info"]
FAKE_SOURCE = os.path.join(SOURCE, "tests", "e2e", "fixtures", "delivery",
                           "fake_curl.c")
NOT_LOADED = [
    "DL: Could not load the cURL dynamic library.",
    "DL: The email has been fixed in the temp directory.",
    "DL: Please fix the error and try to re-import the email via piping.",
]


def system_libcurl_path():
    """The file the dynamic loader finds for libcurl.so.4."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True,
                             text=True, check=True).stdout
    for line in listing.splitlines():
        if line.strip().startswith(SYSTEM_LIBCURL + " ") and "x86-64" in line:
            return line.split("=>")[1].strip()
    raise unittest.SkipTest("libcurl.so.4 not found by ldconfig")


class BindingTest(DeliveryCase):

    def build_fake(self, name, *defines):
        """Compiles the stand-in library into self.tmp; returns its path."""
        path = self.path(name)
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", path, FAKE_SOURCE] +
                       [f"-D{d}" for d in defines], check=True)
        return path

    def bound_lines(self, log):
        return [t for t in texts(log, "DEBUG")
                if re.fullmatch(r"DL: Loaded curl_\w+ to 0x[0-9a-f]+", t)]

    def assertMessageKept(self, result):
        self.assertEqual(result.returncode, 70, result.log)
        self.assertEqual(len(self.stored_messages()), 1)
        self.assertEqual(self.receiver.posts(), [])
        self.assertEqual(result.log[-1].text, "Shutting Down")
        self.assertFalse([t for t in texts(result.log)
                          if t.startswith("cURL: version")])

    def test_program_does_not_link_the_library(self):
        needed = subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                text=True, check=True).stdout
        self.assertNotIn("libcurl", needed)
        undefined = subprocess.run(["nm", "-D", "--undefined-only", BIN],
                                   capture_output=True, text=True,
                                   check=True).stdout
        self.assertFalse(re.findall(r"\bcurl_\w+", undefined))

    def test_no_library_at_all(self):
        # No libcurl setting, and no ./libcurl.so.2 in the working directory.
        config = self.write_config(keys=[self.entry()])
        result = self.run_torvane(config, stdin=SIMPLE_MESSAGE)
        self.assertMessageKept(result)
        self.assertInOrder(result.log, [
            ("FATAL", "DL: Could not load library! (./libcurl.so.2)")] +
            [("FATAL", t) for t in NOT_LOADED] + [("MARK", "Shutting Down")])
        with open(os.path.join(self.spool, self.stored_messages()[0]),
                  "rb") as f:
            self.assertEqual(f.read(), SIMPLE_MESSAGE)
        self.assertIn(("ERROR", "DL: the default HTTP library ./libcurl.so.2 "
                       "cannot be loaded: ./libcurl.so.2: cannot open shared "
                       "object file: No such file or directory"),
                      [(l.level, l.text) for l in result.log])

    def test_no_library_with_tempfail_removes_the_copy_and_says_so_only(self):
        # The mail transfer agent keeps the message: the copy goes, and no
        # line claims that it stays.
        config = self.write_config(keys=[self.entry()],
                                   global_settings={"tempfail": "1"})
        result = self.run_torvane(config, stdin=SIMPLE_MESSAGE)
        self.assertEqual(result.returncode, 75, result.log)
        self.assertEqual(self.stored_messages(), [])
        logged = texts(result.log)
        self.assertTrue(any(t.startswith("DL: Removed the stored copy ")
                            for t in logged), logged)
        self.assertNotIn(NOT_LOADED[1], logged)
        self.assertNotIn(NOT_LOADED[2], logged)

    def test_missing_configured_library_falls_back(self):
        os.symlink(system_libcurl_path(), self.path("libcurl.so.2"))
        missing = self.path("nowhere", "libcurl.so.9")
        # The configured name and the loader's reason, at ERROR: the run
        # works, but not with the library it was told to use.
        not_loaded = (f"DL: the libcurl setting {missing} cannot be loaded: "
                      f"{missing}: cannot open shared object file: No such "
                      "file or directory")
        result = self.deliver(SIMPLE_MESSAGE, [self.entry()],
                              global_settings={"libcurl": missing},
                              allowed=[("ERROR", not_loaded)])
        self.assertEqual(result.returncode, 0, result.log)
        self.assertInOrder(result.log, [
            ("DEBUG", f"DL: Could not load library! ({missing})"),
            ("ERROR", not_loaded)])
        loaded = [t for t in texts(result.log, "DEBUG")
                  if t.startswith("DL: Loaded ./libcurl.so.2 to 0x")]
        self.assertEqual(len(loaded), 1)
        self.assertEqual([t.split()[2] for t in self.bound_lines(result.log)],
                         ENTRY_POINTS)
        self.assertTrue(any(t.startswith("cURL: version ")
                            for t in texts(result.log, "DEBUG")))
        self.assertTrue(any(t.startswith("cURL: using SSL version ")
                            for t in texts(result.log, "DEBUG")))
        self.assertEqual(len(self.receiver.posts()), 1)

    def test_library_without_version_info(self):
        fake = self.build_fake("libfake7.so", "WITHOUT_VERSION_INFO")
        calls = self.path("calls")
        config = self.write_config(global_settings={"libcurl": fake},
                                   keys=[self.entry()])
        result = self.run_torvane_env(config, {"FAKE_CURL_CALLS": calls})
        self.assertMessageKept(result)
        self.assertEqual([t.split()[2] for t in self.bound_lines(result.log)],
                         ENTRY_POINTS[:7])
        failure = [t for t in texts(result.log, "FATAL")
                   if t.startswith("DL: Could not load function")]
        self.assertEqual(len(failure), 1)
        self.assertTrue(failure[0].startswith(
            f"DL: Could not load function curl_version_info from {fake}! ("),
            failure[0])
        # Nothing of the library was called, not even its clean-ups.
        self.assertFalse(os.path.exists(calls))

    def test_version_lines_of_a_library(self):
        cases = [("TLS only", "4", "cURL: using SSL version FakeTLS/1.0"),
                 ("no features", "0", "cURL: no SSL support")]
        for name, features, want in cases:
            with self.subTest(name):
                self.reset_run()
                fake = self.build_fake(f"libfake{features}.so",
                                       f"FEATURES={features}")
                calls = self.path(f"calls{features}")
                config = self.write_config(global_settings={"libcurl": fake},
                                           keys=[self.entry()])
                result = self.run_torvane_env(config,
                                              {"FAKE_CURL_CALLS": calls})
                self.assertInOrder(result.log, [
                    ("DEBUG", "cURL: version 0.0-fake"), ("DEBUG", want),
                    ("DEBUG", "Posting via cURL")])
                # The stand-in never transfers: the message fails and stays.
                self.assertEqual(result.returncode, 70)
                with open(calls) as f:
                    self.assertEqual(f.read().split(), [
                        "curl_global_init", "curl_easy_init",
                        "curl_version_info", "curl_easy_perform",
                        "curl_easy_cleanup", "curl_global_cleanup"])

    def run_torvane_env(self, config, env):
        wrapper = ["env"] + [f"{k}={v}" for k, v in env.items()]
        return self.run_torvane(config, stdin=SIMPLE_MESSAGE, wrapper=wrapper)


if __name__ == "__main__":
    unittest.main()
