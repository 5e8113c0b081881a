"""The package's scripts as dpkg and logrotate run them with systemd
running: on an upgrade every unit that keeps running is restarted, so that
none goes on with the program the upgrade replaced; after a rotation each
is reloaded, so that none goes on writing to the rotated log (which the
next rotation compresses and removes). The scripts run against commands
that only note their arguments, in a mount namespace whose /run says
systemd is running; nothing on the machine changes.
"""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from torvane_e2e import BUILD, SOURCE

POSTINST = os.path.join(BUILD, "debian-control", "postinst")
# Every command the script may call: each notes its name and arguments.
COMMANDS = ["getent", "adduser", "addgroup", "install", "dpkg-statoverride", "chown", "chmod",
            "deb-systemd-helper", "deb-systemd-invoke", "systemctl"]


def long_running_units():
    units = []
    for path in sorted(glob.glob(os.path.join(SOURCE, "packaging", "systemd", "*.service"))):
        with open(path, encoding="utf-8") as f:
            if "Type=oneshot" not in f.read().split():
                units.append(os.path.basename(path))
    return units


@unittest.skipUnless(os.path.exists(POSTINST) and hasattr(os, "geteuid") and os.geteuid() == 0
                     and shutil.which("unshare"), "needs the built postinst, root and unshare")
class PostinstTest(unittest.TestCase):

    def run_postinst(self, *args):
        return self.run_script(POSTINST, *args)

    def run_script(self, script_path, *args):
        tmp = tempfile.mkdtemp(prefix="torvane-postinst-")
        self.addCleanup(shutil.rmtree, tmp)
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        calls = os.path.join(tmp, "calls")
        for name in COMMANDS:
            stub = os.path.join(bin_dir, name)
            with open(stub, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\necho "${{0##*/}} $*" >>{calls}\nexit 0\n')
            os.chmod(stub, 0o755)
        script = ('mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && '
                  f'PATH={bin_dir} exec /bin/sh "$0" "$@"')
        done = subprocess.run(["unshare", "-m", "/bin/sh", "-c", script, script_path, *args],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0 and "unshare" in done.stderr:
            self.skipTest(f"no mount namespace here: {done.stderr.strip()}")
        self.assertEqual(done.returncode, 0, done.stderr)
        if not os.path.exists(calls):
            return []
        with open(calls, encoding="utf-8") as f:
            return f.read().splitlines()

    def restarted(self, calls):
        return [word for line in calls if line.startswith("deb-systemd-invoke try-restart ")
                for word in line.split()[2:]]

    def test_an_upgrade_restarts_every_long_running_unit(self):
        units = long_running_units()
        self.assertIn("torvane-idle.service", units)
        self.assertIn("torvane-lmtp.service", units)
        self.assertEqual(sorted(self.restarted(self.run_postinst("configure", "0.1"))), units)

    def test_a_first_installation_restarts_nothing(self):
        calls = self.run_postinst("configure", "")
        self.assertIn("systemctl --system daemon-reload", calls)
        self.assertEqual(self.restarted(calls), [])


    def test_a_rotation_reloads_every_long_running_unit(self):
        with open(os.path.join(SOURCE, "packaging", "logrotate", "torvane"),
                  encoding="utf-8") as f:
            rules = f.read()
        postrotate = rules.split("postrotate\n", 1)[1].split("endscript", 1)[0]
        script = os.path.join(tempfile.mkdtemp(prefix="torvane-postrotate-"), "postrotate")
        self.addCleanup(shutil.rmtree, os.path.dirname(script))
        with open(script, "w", encoding="utf-8") as f:
            f.write("set -e\n" + postrotate)
        calls = self.run_script(script)
        reloaded = [line.split()[2] for line in calls if line.startswith("systemctl reload ")]
        self.assertEqual(sorted(reloaded), long_running_units())


if __name__ == "__main__":
    unittest.main()
