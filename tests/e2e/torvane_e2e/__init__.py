"""Shared helpers for torvane's end-to-end tests.

The tests run the real programs on real files in a fresh temporary
directory. What most of them need:

- ``TorvaneCase``: a unittest.TestCase with ``self.tmp`` (a new directory,
  removed after the test), ``self.spool`` (the temporary directory the
  configuration points at), ``write_config``, ``run_torvane`` and a few
  assertions on log lines.
- ``config_xml`` / ``write_config``: a configuration file from parameters.
- ``run_torvane``: runs torvane with a configuration, level word, log file
  and standard input; returns a ``Run`` with the status, both output streams
  and the log lines.
- ``parse_log`` / ``parse_stderr``: log lines without their prefix, as
  ``LogLine(level, text)`` records (level is the name without padding, e.g.
  "WARN"; lines without a prefix have level None).

Environment (set by ctest): TORVANE_BIN, TORVANE_DUMP, TORVANE_BUILD,
TORVANE_SOURCE, TORVANE_CORPUS.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from typing import NamedTuple, Optional
from xml.sax.saxutils import quoteattr

SOURCE = os.environ.get("TORVANE_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("TORVANE_BUILD") or os.path.join(SOURCE, "build")
BIN = os.environ.get("TORVANE_BIN") or os.path.join(BUILD, "torvane")
DUMP = os.environ.get("TORVANE_DUMP") or os.path.join(BUILD, "torvane-dump")
CORPUS = os.environ.get("TORVANE_CORPUS") or os.path.join(
    SOURCE, "..", "shared", "corpus")


def _project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(torvane VERSION (\S+)", f.read(), re.M).group(1)


# The one version of the programs: the CMake project's.
VERSION = _project_version()

# The system's HTTP library (there is no libcurl.so.2 on the machines we test
# on; the dynamic loader finds libcurl.so.4 in its usual directories).
SYSTEM_LIBCURL = "libcurl.so.4"

LOG_PREFIX = re.compile(
    r"^\[(\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d) (\d+)\] "
    r"(MARK |FATAL|ERROR|WARN |DEBUG|TRACE) ")
STDERR_PREFIX = re.compile(
    r"^\[(\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d)\] "
    r"(MARK |FATAL|ERROR|WARN |DEBUG|TRACE) ")

# An element of the configuration that is there but has no `value`.
NO_VALUE = object()


class LogLine(NamedTuple):
    level: Optional[str]  # "MARK", "FATAL", ... or None for an unprefixed line
    text: str


def _parse(text, prefix):
    lines = []
    for raw in text.splitlines():
        match = prefix.match(raw)
        if match:
            lines.append(LogLine(match.group(match.lastindex).strip(),
                                 raw[match.end():]))
        else:
            lines.append(LogLine(None, raw))
    return lines


def parse_log(text):
    """Lines of a log file: '[date time pid] LEVEL text'."""
    return _parse(text, LOG_PREFIX)


def parse_stderr(text):
    """Lines of the standard-error log: '[date time] LEVEL text'."""
    return _parse(text, STDERR_PREFIX)


def read_log(path):
    """The lines of the log file at path ([] when there is none)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return parse_log(f.read().decode("utf-8", "replace"))


def texts(lines, level=None):
    """The texts of the lines, only those of `level` when given."""
    return [line.text for line in lines if level is None or line.level == level]


# --- configuration files ------------------------------------------------------

def _value_element(name, value, indent="    "):
    if value is None:
        return ""
    if isinstance(value, dict):  # an element of elements, such as pop3/oauth2
        body = "".join(_value_element(k, v, indent + "  ") for k, v in value.items())
        return f"{indent}<{name}>\n{body}{indent}</{name}>\n"
    if value is NO_VALUE:
        return f"{indent}<{name} />\n"
    return f"{indent}<{name} value={quoteattr(str(value))} />\n"


def _group(name, settings):
    if not settings:
        return ""
    body = "".join(_value_element(k, v) for k, v in settings.items())
    return f"  <{name}>\n{body}  </{name}>\n"


def config_xml(tmp_dir=None, global_settings=None, debug=None, ssl=None,
               pop3=(), keys=(), extra="", root="configuration"):
    """A configuration document.

    tmp_dir: the global/tmp_dir value (None: no element; NO_VALUE: an element
    without value). global_settings, debug, ssl: {name: value} for the
    elements of those groups (value None leaves the element out, NO_VALUE
    writes it without value). pop3: a list of {name: value} for each pop3
    entry (host, port, user, password, delete). keys: a list of delivery
    entries, each a {attribute: value} dict for its parser element (url,
    user, password) or None for a key without parser. extra: raw XML placed
    inside the document element. root: the document element's name.
    """
    global_all = {"tmp_dir": tmp_dir}
    global_all.update(global_settings or {})
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n', f"<{root}>\n",
             _group("global", {k: v for k, v in global_all.items()
                               if v is not None}),
             _group("debug", debug), _group("ssl", ssl)]
    for entry in pop3:
        parts.append(_group("pop3", entry) or "  <pop3 />\n")
    for parser in keys:
        if parser is None:
            parts.append("  <key />\n")
        else:
            attributes = "".join(f" {k}={quoteattr(str(v))}"
                                 for k, v in parser.items())
            parts.append(f"  <key>\n    <parser{attributes} />\n  </key>\n")
    parts.append(extra)
    parts.append(f"</{root}>\n")
    return "".join(parts)


def write_config(path, **settings):
    """Writes config_xml(**settings) to path and returns path."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(config_xml(**settings))
    return path


# --- running the programs -------------------------------------------------------

class Run(NamedTuple):
    returncode: int
    stdout: bytes
    stderr: str
    log: list  # LogLine records of the log file ([] when there is none)


def run_torvane(config, level="debug", log=None, stdin=b"", cwd=None,
                args=None, timeout=300, wrapper=(), env=None):
    """Runs torvane CONFIG LEVEL LOG with `stdin` as standard input.

    args replaces the three arguments (for command-line tests); wrapper is a
    command the program is started through (e.g. an unshare call ending in
    its arguments). Returns a Run; its log holds the lines of `log`.
    """
    argv = list(wrapper) + [BIN] + (list(args) if args is not None
                                    else [config, level, log])
    completed = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=cwd, env=env,
                               timeout=timeout, check=False)
    return Run(completed.returncode, completed.stdout,
               completed.stderr.decode("utf-8", "replace"),
               read_log(log) if log else [])


def run_dump(message, tmp_dir=None, cwd=None, args=None, timeout=300):
    """Runs torvane-dump MESSAGE [TMP_DIR]; returns a Run (log [])."""
    argv = [DUMP] + (list(args) if args is not None
                     else [message] + ([tmp_dir] if tmp_dir else []))
    completed = subprocess.run(argv, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=cwd,
                               timeout=timeout, check=False,
                               stdin=subprocess.DEVNULL)
    return Run(completed.returncode, completed.stdout,
               completed.stderr.decode("utf-8", "replace"), [])


def stored_files(directory, prefix="torvmail_"):
    """Sorted names in directory that start with prefix."""
    return sorted(n for n in os.listdir(directory) if n.startswith(prefix))


_mount_probe = None


def private_mounts_available():
    """True when `unshare -m` with a tmpfs mount works here (root only)."""
    global _mount_probe
    if _mount_probe is None:
        probe = tempfile.mkdtemp(prefix="torvane-probe-")
        try:
            result = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 'mount -t tmpfs -o size=64k tmpfs "$1" && umount "$1"',
                 "sh", probe],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                check=False)
            _mount_probe = result.returncode == 0
        except OSError:
            _mount_probe = False
        finally:
            os.rmdir(probe)
    return _mount_probe


def tmpfs_wrapper(directory, options, listing):
    """A wrapper for run_torvane: mounts a private tmpfs with `options` on
    `directory`, runs the program, writes the names in the directory to the
    file `listing` (one per line) and exits with the program's status. The
    mount disappears with the process."""
    # sh -c SCRIPT DIRECTORY OPTIONS PROGRAM ARGS...: $0 is the directory.
    script = ('mount -t tmpfs -o "$1" tmpfs "$0" || exit 99; shift; '
              '"$@"; rc=$?; ls -A "$0" > "$LISTING"; exit $rc')
    return ["env", f"LISTING={listing}", "unshare", "-m", "sh", "-c",
            script, directory, options]


class TorvaneCase(unittest.TestCase):
    """A test with a fresh temporary directory.

    self.tmp: the directory (removed afterwards); self.spool: tmp/spool, the
    temporary directory that write_config puts in the configuration;
    self.log_path: tmp/log.txt.
    """

    def setUp(self):
        super().setUp()
        if not os.access(BIN, os.X_OK):
            self.skipTest(f"torvane binary not built: {BIN}")
        self.tmp = tempfile.mkdtemp(prefix="torvane-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.spool = os.path.join(self.tmp, "spool")
        os.mkdir(self.spool)
        self.log_path = os.path.join(self.tmp, "log.txt")

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def write_config(self, name="config.xml", **settings):
        """Writes a configuration into self.tmp; tmp_dir defaults to
        self.spool + "/" (pass tmp_dir=None for no tmp_dir element)."""
        settings.setdefault("tmp_dir", self.spool + "/")
        return write_config(self.path(name), **settings)

    def run_torvane(self, config, level="debug", stdin=b"", **kwargs):
        kwargs.setdefault("log", self.log_path)
        kwargs.setdefault("cwd", self.tmp)
        return run_torvane(config, level=level, stdin=stdin, **kwargs)

    # -- assertions on log lines ------------------------------------------------

    def assertLogged(self, lines, level, text):
        """A line of exactly this level and text is among lines."""
        if LogLine(level, text) not in lines:
            self.fail(f"no {level} line {text!r}; got:\n" +
                      "\n".join(f"  {l.level} {l.text}" for l in lines))

    def assertNoUnexpectedErrors(self, lines, allowed=()):
        """Every ERROR and FATAL line of `lines` is one of `allowed`
        ((level, text) pairs; a text ending in "..." is a prefix)."""
        def expected(line):
            for level, text in allowed:
                if level != line.level:
                    continue
                if text.endswith("...") and line.text.startswith(text[:-3]):
                    return True
                if line.text == text:
                    return True
            return False
        unexpected = [l for l in lines
                      if l.level in ("ERROR", "FATAL") and not expected(l)]
        if unexpected:
            self.fail("unexpected ERROR/FATAL lines:\n" +
                      "\n".join(f"  {l.level} {l.text}" for l in unexpected))

    def assertNotLogged(self, lines, text):
        """No line (of any level) has this text."""
        found = [l for l in lines if l.text == text]
        self.assertEqual(found, [], f"unexpected line {text!r}")

    def assertInOrder(self, lines, expected):
        """The (level, text) pairs of `expected` occur in lines in this
        order (other lines may come between them)."""
        position = 0
        for want in expected:
            want = LogLine(*want)
            try:
                position = lines.index(want, position) + 1
            except ValueError:
                self.fail(f"missing or out of order: {want}; got:\n" +
                          "\n".join(f"  {l.level} {l.text}" for l in lines))
