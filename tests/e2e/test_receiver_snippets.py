"""The README's receiver snippets for the sender checks, the spam verdict
and the uploads' own names, each run in its real framework against a post
from torvane: PHP's built-in server, Flask (Debian's python3-flask, run by
the system's Python) and Express with multer (from the npm registry,
installed into the build folder once; the test is skipped, saying why, when
node or the registry cannot be had).
"""

import json
import os
import re
import shutil
import subprocess
import unittest

from torvane_e2e import SOURCE
from torvane_e2e.delivery import DeliveryCase, USER, PASSWORD
from torvane_e2e.receiver import Receiver, free_port, stop_process, wait_for_port
from test_receiver_fields import NAMED, NAMED_UPLOADS, OWN, RECEIVED

BUILD = os.environ.get("TORVANE_BUILD", os.path.join(SOURCE, "build"))
NODE_MODULES_DIR = os.path.join(BUILD, "node-receiver")
NODE_PACKAGES = ["express@5.1.0", "multer@2.0.2"]
SYSTEM_PYTHON = "/usr/bin/python3"

SPAM = b"X-Spam-Status: Yes, score=9.1 required=5.0 tests=BAYES_99\r\n"
MESSAGE = SPAM + OWN + RECEIVED + NAMED
SETTINGS = {"authserv_id": "mx.example.org", "spam_headers": 1, "upload_names": 1}
WANT = {"dmarc_pass": True, "is_spam": True,
        "files": [list(upload) for upload in NAMED_UPLOADS]}
# The sender's own checks alone, without a filter's verdict: nothing trusted.
FORGED = (b"From: a@example.com\r\n"
          b"Authentication-Results: mx.example.org; dmarc=pass header.from=x\r\n"
          b"Subject: forged\r\n\r\nbody\r\n")
WANT_FORGED = {"dmarc_pass": False, "is_spam": False, "files": [["part-1", "text/plain"]]}

PHP_PROLOGUE = r"""<?php
function seen(array $what): void
{
    $name = sprintf('%s/seen-%020d.json', getenv('TORVANE_RECEIVER_DIR'), hrtime(true));
    file_put_contents($name, json_encode($what, JSON_UNESCAPED_UNICODE));
}
"""
PYTHON_PROLOGUE = r"""import json as _json, os as _os, time as _time
def seen(**what):
    name = "%s/seen-%020d.json" % (_os.environ["SNIPPET_DIR"], _time.monotonic_ns())
    with open(name, "w", encoding="utf-8") as f:
        _json.dump(what, f, ensure_ascii=False)
"""
PYTHON_EPILOGUE = '\napp.run("127.0.0.1", int(_os.environ["PORT"]))\n'
NODE_PROLOGUE = r"""const fs = require("fs");
function seen(what) {
  const name = `${process.env.SNIPPET_DIR}/seen-${process.hrtime.bigint()}.json`;
  fs.writeFileSync(name, JSON.stringify(what));
}
"""
NODE_EPILOGUE = '\napp.listen(Number(process.env.PORT), "127.0.0.1");\n'


def readme_snippets():
    """The php, python and js blocks after "Reading the sender checks"."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    start = readme.index("**Reading the sender checks")
    end = readme.index("\n### ", start)
    blocks = dict(re.findall(r"```(php|python|js)\n(.*?)```", readme[start:end], re.S))
    return blocks["php"], blocks["python"], blocks["js"]


def node_modules():
    """The folder holding express and multer, or None with the reason."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        return None, "node or npm is not installed"
    if not os.path.isdir(os.path.join(NODE_MODULES_DIR, "node_modules", "multer")):
        os.makedirs(NODE_MODULES_DIR, exist_ok=True)
        done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent",
                               "--prefix", NODE_MODULES_DIR] + NODE_PACKAGES,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=280, check=False)
        if done.returncode != 0:
            return None, "npm install failed: " + done.stdout.decode(errors="replace")[-300:]
    return os.path.join(NODE_MODULES_DIR, "node_modules"), None


class SnippetTest(DeliveryCase):

    def seen(self, directory):
        result = []
        for name in sorted(os.listdir(directory)):
            if name.startswith("seen-"):
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    result.append(json.load(f))
        return result

    def post_both(self, url):
        """Pipes MESSAGE and FORGED to url; asserts both were accepted."""
        for message in (MESSAGE, FORGED):
            self.reset_run()
            result = self.deliver(message, keys=[{"url": url, "user": USER,
                                                  "password": PASSWORD}],
                                  global_settings=SETTINGS)
            self.assertEqual(result.returncode, 0, result.log)

    def server(self, argv, directory, env):
        """Starts argv on a free port (PORT in its environment); its URL."""
        port = free_port()
        environment = dict(os.environ, PORT=str(port), SNIPPET_DIR=directory, **env)
        log = open(os.path.join(directory, "server.log"), "ab")
        self.addCleanup(log.close)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, env=environment, cwd=directory)
        self.addCleanup(stop_process, process)
        self.assertTrue(wait_for_port(port, process), "the server did not start")
        return f"http://127.0.0.1:{port}/"

    def test_php(self):
        php, _, _ = readme_snippets()
        directory = self.path("php")
        os.makedirs(directory)
        script = os.path.join(directory, "script.php")
        with open(script, "w", encoding="utf-8") as f:
            f.write(PHP_PROLOGUE + php)
        receiver = Receiver(os.path.join(directory, "store"), script=script)
        self.addCleanup(receiver.stop)
        self.post_both(receiver.url())
        self.assertEqual(self.seen(receiver.store_dir), [WANT, WANT_FORGED])

    def test_flask(self):
        _, python, _ = readme_snippets()
        check = subprocess.run([SYSTEM_PYTHON, "-c", "import flask"], check=False)
        self.assertEqual(check.returncode, 0, "python3-flask is not installed "
                         "(bash scripts/setup-deps test installs it)")
        directory = self.path("flask")
        os.makedirs(directory)
        script = os.path.join(directory, "app.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(PYTHON_PROLOGUE + python + PYTHON_EPILOGUE)
        self.post_both(self.server([SYSTEM_PYTHON, script], directory, {}))
        self.assertEqual(self.seen(directory), [WANT, WANT_FORGED])

    def test_express_multer(self):
        _, _, js = readme_snippets()
        modules, why = node_modules()
        if modules is None:
            self.skipTest(why)
        directory = self.path("node")
        os.makedirs(os.path.join(directory, "uploads"))
        script = os.path.join(directory, "app.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(NODE_PROLOGUE + js + NODE_EPILOGUE)
        self.post_both(self.server(["node", script], directory,
                                   {"NODE_PATH": modules,
                                    "UPLOAD_DIR": os.path.join(directory, "uploads")}))
        self.assertEqual(self.seen(directory), [WANT, WANT_FORGED])


if __name__ == "__main__":
    unittest.main()
