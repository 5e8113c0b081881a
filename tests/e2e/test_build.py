"""Configuring the build: a missing dependency stops CMake at once with the
Debian package to install, and BUILD_TESTING=OFF needs none of the test
tools. (Only the configure step runs here; scripts/test builds.) And every
setting the configuration reader knows is documented where users look."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from torvane_e2e import BUILD, SOURCE, VERSION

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


# How the driver reads settings: setting(log, root, "global", "name") and
# its integer and seconds forms, a tree lookup of the element, rows of a
# table of switches, pop3 entry values, parser attributes.
SETTING_READS = [
    re.compile(r'setting\(log, root, "(?:global|debug|ssl)", "(\w+)"'),
    re.compile(r'"configuration", "(?:global|debug|ssl)", "(\w+)"'),
    re.compile(r'\{"(\w+)", &run_config::'),
    re.compile(r'seconds_setting\(log, root, "(\w+)"'),
    re.compile(r'entry_value\(log, entry, "(\w+)"\)'),
    re.compile(r'getattribute\(log, parser, "(\w+)"\)'),
]


class DocumentationTest(unittest.TestCase):

    def test_every_setting_is_in_the_manual_and_the_example(self):
        names = set()
        for source in glob.glob(os.path.join(SOURCE, "src", "driver", "*.cpp")):
            with open(source, encoding="utf-8") as f:
                text = f.read()
            for pattern in SETTING_READS:
                names.update(pattern.findall(text))
        self.assertGreater(len(names), 10, names)  # the patterns still match
        with open(os.path.join(SOURCE, "man", "torvane.xml.5"), encoding="utf-8") as f:
            manual = f.read()
        with open(os.path.join(SOURCE, "examples", "config.xml"), encoding="utf-8") as f:
            example = f.read()
        for name in sorted(names):
            with self.subTest(name):
                self.assertTrue(re.search(rf"\n\.BR? [^\n]*\b{name}\b", manual),
                                f"{name} is not described in man/torvane.xml.5")
                self.assertTrue(re.search(rf"\b{name}\b", example),
                                f"{name} is not in examples/config.xml")

    def test_man_pages_carry_the_project_version(self):
        # The pages say "torvane @PROJECT_VERSION@"; the build writes the
        # project's version there, the one --version and the package show.
        pages = glob.glob(os.path.join(SOURCE, "man", "*.[1-8]"))
        self.assertGreaterEqual(len(pages), 5, pages)
        for page in pages:
            name = os.path.basename(page)
            with self.subTest(name):
                with open(page, encoding="utf-8") as f:
                    title = next(l for l in f if l.startswith(".TH "))
                self.assertRegex(title, r'^\.TH \S+ [1-8] \S+ "torvane @PROJECT_VERSION@" ')
                built = os.path.join(BUILD, "man", name)
                if os.path.exists(built):
                    with open(built, encoding="utf-8") as f:
                        self.assertIn(title.replace("@PROJECT_VERSION@", VERSION), f.readlines())


if __name__ == "__main__":
    unittest.main()
