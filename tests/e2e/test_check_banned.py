"""scripts/check-banned: its own self-test passes, the program's sources are
clean, and a banned call planted in a source tree fails the check with the
file, the line and the reason."""

import os
import subprocess
import sys
import tempfile
import unittest

from torvane_e2e import SOURCE

SCRIPT = os.path.join(SOURCE, "scripts", "check-banned")


def check(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True,
                          timeout=120, check=False)


class CheckBannedTest(unittest.TestCase):

    def test_self_test_and_the_sources(self):
        for args in (["--self-test"], []):
            with self.subTest(args):
                run = check(*args)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_a_planted_call_fails_the_check(self):
        with tempfile.TemporaryDirectory(prefix="torvane-banned-") as tree:
            os.makedirs(os.path.join(tree, "net"))
            clean = os.path.join(tree, "net", "clean.cpp")
            with open(clean, "w", encoding="utf-8") as f:
                f.write("// gethostbyname() is named here only\n"
                        "int f() { return snprintf(nullptr, 0, \"tmpnam(x)\"); }\n")
            self.assertEqual(check(tree).returncode, 0)
            planted = os.path.join(tree, "net", "resolve.cpp")
            with open(planted, "w", encoding="utf-8") as f:
                f.write("#include <netdb.h>\n\nhostent *g(const char *n) {\n"
                        "  return gethostbyname(n);\n}\n")
            run = check(tree)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.splitlines(),
                             [f"check-banned: {planted}:4: gethostbyname(): IPv4 only, "
                              "one static result: use getaddrinfo"])


if __name__ == "__main__":
    unittest.main()
