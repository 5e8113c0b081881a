"""global/metrics_file: the counters a run adds to node_exporter's textfile
in the Prometheus text format, checked by a strict reader of that format
(and by promtool when it is installed); concurrent pipe runs lose no count.
"""

import os
import re
import shutil
import stat
import subprocess
import threading
import unittest

from torvane_e2e import BUILD, SYSTEM_LIBCURL, run_torvane
from torvane_e2e.delivery import SIMPLE_MESSAGE, DeliveryCase
from torvane_e2e.dovecot import Dovecot

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{({LABEL}(?:,{LABEL})*)\}})? (\S+)$")


def parse_text_format(text):
    """The samples of a text-format exposition as {(name, labels): value},
    failing on anything the format does not allow: every line is a HELP, a
    TYPE or a sample; each family's HELP and TYPE come once, before its
    samples, and its samples stand together; a sample's name is its family's
    (counters may not carry a _total-less name); values are numbers; no
    sample repeats."""
    assert text.endswith("\n"), "the last line ends with a line feed"
    samples, families, current, closed = {}, {}, None, set()
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            words = line.split(" ", 3)
            assert len(words) >= 4 and re.fullmatch(NAME, words[2]), line
            name = words[2]
            assert name not in closed, f"{name} comes back: {line}"
            if current is not None and current != name:
                closed.add(current)
            current = name
            kind = families.setdefault(name, {})
            assert words[1] not in kind, f"second {words[1]} for {name}"
            kind[words[1]] = words[3]
            if words[1] == "TYPE":
                assert words[3] in ("counter", "gauge"), line
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, value = match.groups()
        assert name == current and "TYPE" in families[name], f"{name} outside its family"
        float(value)
        key = (name, tuple(sorted(re.findall(r'([a-zA-Z_]\w*)="((?:[^"\\]|\\.)*)"',
                                             labels or ""))))
        assert key not in samples, f"repeated sample {line}"
        samples[key] = float(value)
    for name, kind in families.items():
        assert set(kind) == {"HELP", "TYPE"}, (name, kind)
        if kind["TYPE"] == "counter":
            assert name.endswith("_total"), name
    return samples


class MetricsTest(DeliveryCase):

    def setUp(self):
        super().setUp()
        self.textfile_dir = self.path("textfile")
        os.mkdir(self.textfile_dir)
        self.metrics = os.path.join(self.textfile_dir, "torvane.prom")

    def read(self):
        with open(self.metrics, encoding="utf-8") as f:
            text = f.read()
        if shutil.which("promtool"):
            checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        return parse_text_format(text)

    def settings(self, **more):
        return dict({"libcurl": SYSTEM_LIBCURL, "metrics_file": self.metrics}, **more)

    def test_pipe_runs_add_up(self):
        url = self.receiver.url()
        refusing = self.receiver.url("reply=no")
        for keys in ([self.entry()], [self.entry("reply=no")], [self.entry()]):
            if os.path.exists(self.log_path):
                os.unlink(self.log_path)
            self.deliver(SIMPLE_MESSAGE, keys, global_settings=self.settings())
        samples = self.read()
        self.assertEqual(samples[("torvane_posts_total",
                                  (("entry", url), ("result", "accepted")))], 2)
        self.assertEqual(samples[("torvane_posts_total",
                                  (("entry", refusing), ("result", "refused")))], 1)
        self.assertEqual(samples[("torvane_messages_total", (("result", "delivered"),))], 2)
        self.assertEqual(samples[("torvane_messages_total", (("result", "kept"),))], 1)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "pipe"), ("status", "0")))], 2)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "pipe"), ("status", "70")))], 1)
        self.assertEqual(samples[("torvane_kept_copies", ())], 1)
        self.assertGreaterEqual(samples[("torvane_kept_oldest_age_seconds", ())], 0)
        self.assertGreater(samples[("torvane_last_success_timestamp_seconds", ())], 1.7e9)
        self.assertEqual(stat.S_IMODE(os.stat(self.metrics).st_mode), 0o644)
        # The lock and no temporary: nothing else the collector would read.
        self.assertEqual(sorted(os.listdir(self.textfile_dir)),
                         ["torvane.prom", "torvane.prom.lock"])
        self.assertNotIn("password", open(self.metrics, encoding="utf-8").read())

    def test_a_long_entry_url_keeps_its_count(self):
        # The label of a long URL makes a sample line of several KiB; the
        # next run must read it back whole and add to it.
        query = "q=" + "a" * 5000
        url = self.receiver.url(query)
        for _ in range(3):
            if os.path.exists(self.log_path):
                os.unlink(self.log_path)
            self.deliver(SIMPLE_MESSAGE, [self.entry(query)], global_settings=self.settings())
        samples = self.read()
        self.assertEqual(samples[("torvane_posts_total",
                                  (("entry", url), ("result", "accepted")))], 3)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "pipe"), ("status", "0")))], 3)

    def test_concurrent_pipe_runs_lose_no_count(self):
        config = self.write_config(global_settings=self.settings(), keys=[self.entry()])
        results = []

        def one(index):
            results.append(run_torvane(config, level="warn",
                                       log=self.path(f"log{index}.txt"),
                                       stdin=SIMPLE_MESSAGE, cwd=self.tmp).returncode)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [0] * 24)
        samples = self.read()
        self.assertEqual(samples[("torvane_messages_total", (("result", "delivered"),))], 24)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "pipe"), ("status", "0")))], 24)

    def test_a_pop3_run_counts_per_mailbox(self):
        dovecot = Dovecot({"alice": "secret", "bob": "secret"})
        self.addCleanup(dovecot.stop)
        dovecot.add_messages("alice", [b"Subject: one\r\n\r\n1\r\n", b"Subject: two\r\n\r\n2\r\n"])
        mailboxes = [{"host": "127.0.0.1", "port": dovecot.port, "user": user,
                      "password": password}
                     for user, password in (("alice", "secret"), ("bob", "wrong"))]
        config = self.write_config(global_settings=self.settings(), pop3=mailboxes,
                                   keys=[self.entry()])
        result = self.run_torvane(config, level="warn")
        self.assertEqual(result.returncode, 70, result.log)  # bob's login fails
        samples = self.read()
        alice, bob = (("mailbox", "alice@127.0.0.1"),), (("mailbox", "bob@127.0.0.1"),)
        self.assertEqual(samples[("torvane_mailbox_collected_total", alice)], 2)
        self.assertEqual(samples[("torvane_mailbox_collected_total", bob)], 0)
        self.assertIn(("torvane_mailbox_last_success_timestamp_seconds", alice), samples)
        self.assertIn(("torvane_mailbox_last_error_timestamp_seconds", bob), samples)
        self.assertNotIn(("torvane_mailbox_last_error_timestamp_seconds", alice), samples)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "collect"), ("status", "70")))],
                         1)
        self.assertEqual(samples[("torvane_messages_total", (("result", "delivered"),))], 2)

    def test_a_requeue_counts_what_it_delivered(self):
        # A refused message is kept; torvane-requeue delivers it later.
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        refusing = self.write_config("refusing.xml", global_settings=self.settings(),
                                     keys=[self.entry("reply=no")])
        accepting = self.write_config("accepting.xml", global_settings=self.settings(),
                                      keys=[self.entry()])
        self.assertEqual(self.run_torvane(refusing, stdin=SIMPLE_MESSAGE).returncode, 70)
        self.assertEqual(self.read()[("torvane_kept_copies", ())], 1)
        requeue = subprocess.run([os.path.join(BUILD, "torvane-requeue"), accepting, "warn",
                                  self.log_path], cwd=self.tmp, capture_output=True)
        self.assertEqual(requeue.returncode, 0, requeue.stderr)
        samples = self.read()
        self.assertEqual(samples[("torvane_messages_total", (("result", "kept"),))], 1)
        self.assertEqual(samples[("torvane_messages_total", (("result", "delivered"),))], 1)
        self.assertEqual(samples[("torvane_runs_total", (("mode", "requeue"), ("status", "0")))],
                         1)
        self.assertEqual(samples[("torvane_kept_copies", ())], 0)

    def test_off_by_default(self):
        self.deliver(SIMPLE_MESSAGE, [self.entry()])
        self.assertEqual(os.listdir(self.textfile_dir), [])


if __name__ == "__main__":
    unittest.main()
