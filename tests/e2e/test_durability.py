"""Durability of a piped message: the stored copy is synced (file and
directory) exactly when the run ends with it kept, before the status is
given, and never when it is delivered and removed. The real program runs
under strace, which shows every sync system call with the file it was for.
"""

import os
import re
import shutil
import subprocess
import unittest

from torvane_e2e.delivery import SIMPLE_MESSAGE, DeliveryCase

SYNC_CALLS = "fsync,fdatasync,sync_file_range,syncfs,msync,sync"
# pid  fsync(3</tmp/x/spool/torvmail_ab12CD>) = 0
TRACE_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((?:\d+<([^>]*)>)?.*$")


def strace_works():
    if shutil.which("strace") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=False)
    return probe.returncode == 0


@unittest.skipUnless(strace_works(), "strace is missing or may not trace here")
class DurabilityTest(DeliveryCase):

    def traced_run(self, keys, global_settings=None, debug=None):
        """Pipes the simple message through torvane under strace; returns
        the run and the traced calls as (name, path) in order."""
        trace = self.path("trace.txt")
        # LeakSanitizer cannot run under a tracer; the sanitizer build
        # checks leaks in every other test.
        wrapper = ["env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq",
                   "-y", "-e", f"trace={SYNC_CALLS},exit_group", "-o", trace]
        result = self.deliver(SIMPLE_MESSAGE, keys=keys, debug=debug,
                              global_settings=global_settings, wrapper=wrapper)
        calls = []
        with open(trace) as f:
            for line in f:
                match = TRACE_LINE.match(line.strip())
                if match:
                    calls.append((match.group(1), match.group(2)))
        return result, calls

    def test_synced_only_when_kept(self):
        # (name, entries, settings, debug, want status, want copy kept)
        cases = [
            ("delivered", [""], None, None, 0, False),
            ("refused by the script", ["reply=ERR"], None, None, 70, True),
            ("no delivery entry", [], None, None, 70, True),
            # Neither the configured library nor the fallback loads.
            ("library missing", [""], {"libcurl": "/nonexistent/libcurl.so"},
             None, 70, True),
            ("refused, superclean", ["reply=ERR"], None, {"superclean": "1"},
             70, False),
        ]
        for name, keys, settings, debug, want_status, want_kept in cases:
            with self.subTest(name):
                self.reset_run()
                entries = [self.entry(query) for query in keys]
                result, calls = self.traced_run(entries, settings, debug)
                self.assertEqual(result.returncode, want_status, result.stderr)
                stored = self.stored_messages()
                self.assertEqual(len(stored), 1 if want_kept else 0, stored)
                syncs = [(call, path) for call, path in calls if call != "exit_group"]
                if not want_kept:
                    self.assertEqual(syncs, [], "a removed copy was synced")
                    continue
                copy = os.path.join(self.spool, stored[0])
                spool = os.path.realpath(self.spool)
                record = os.path.join(spool, "torvkept_" + stored[0][9:])
                self.assertEqual(syncs, [("fsync", os.path.realpath(copy)),
                                         ("fsync", spool),
                                         ("fsync", record + ".new"),
                                         ("fsync", spool)])
                # Both syncs come before the process gives its status.
                self.assertEqual(calls[-1][0], "exit_group")


if __name__ == "__main__":
    unittest.main()
