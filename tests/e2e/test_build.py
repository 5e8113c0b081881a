"""Configuring the build: a missing dependency stops CMake at once with the
Debian package to install, and BUILD_TESTING=OFF needs none of the test
tools. (Only the configure step runs here; scripts/test builds.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

from torvane_e2e import SOURCE

# Debian's multiarch include directory, where curl/curl.h lives (expat.h is
# one level up, so hiding this one hides only the libcurl headers).
MULTIARCH_INCLUDE = "/usr/include/x86_64-linux-gnu"


@unittest.skipUnless(shutil.which("cmake"), "cmake is not installed")
class ConfigureTest(unittest.TestCase):

    def configure(self, *options):
        build = tempfile.mkdtemp(prefix="torvane-configure-")
        self.addCleanup(shutil.rmtree, build, True)
        return subprocess.run(["cmake", "-S", SOURCE, "-B", build] + list(options),
                              capture_output=True, text=True, check=False,
                              timeout=300)

    def test_missing_dependency_names_its_package(self):
        cases = [
            ("expat", ["-DCMAKE_DISABLE_FIND_PACKAGE_EXPAT=ON"], "libexpat1-dev"),
            ("OpenSSL", ["-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON"], "libssl-dev"),
            ("GoogleTest", ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], "libgtest-dev"),
            ("libcurl headers", [f"-DCMAKE_IGNORE_PATH={MULTIARCH_INCLUDE}"],
             "libcurl4-openssl-dev"),
        ]
        if not os.path.exists(os.path.join(MULTIARCH_INCLUDE, "curl", "curl.h")):
            cases.pop()  # the headers live elsewhere on this system
        for name, options, package in cases:
            with self.subTest(name):
                result = self.configure(*options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("Not found: ", result.stderr)
                self.assertIn(f"apt-get install {package}\n", result.stderr)

    def test_programs_alone_need_no_test_tools(self):
        result = self.configure("-DBUILD_TESTING=OFF",
                                "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON")
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
