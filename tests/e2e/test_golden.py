"""The golden set: the documents, part files and log lines torvane-dump
makes are byte for byte the recorded ones (see torvane_e2e/golden.py).

The fixture messages are compared in full with what is committed under
fixtures/golden/; the generated messages (made again here, seeded) and, when
the corpus is on the machine, the corpus messages are compared through the
committed digest lists. A difference fails the test: a change that is meant
to alter what a message becomes must rewrite the set with scripts/golden and
show the new records in its commit.
"""

import difflib
import os
import shutil
import tempfile
import unittest

from torvane_e2e import CORPUS, DUMP, golden


def _diff(want, got, label):
    lines = difflib.unified_diff(want.decode("utf-8", "replace").splitlines(),
                                 got.decode("utf-8", "replace").splitlines(),
                                 f"recorded {label}", f"made {label}", lineterm="", n=2)
    return "\n".join(list(lines)[:60])


class GoldenCase(unittest.TestCase):
    def setUp(self):
        if not os.access(DUMP, os.X_OK):
            self.skipTest(f"torvane-dump not built: {DUMP}")
        self.scratch = tempfile.mkdtemp(prefix="torvane-golden-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def assert_digests(self, recorded_path, items):
        recorded = golden.read_digests(recorded_path)
        made = {line.split(" ", 1)[0]: line
                for line in golden.digest_lines(DUMP, items, self.scratch)}
        self.assertEqual(sorted(made), sorted(recorded), "the set of messages changed")
        inputs_changed = [k for k in made if made[k].split()[1] != recorded[k].split()[1]]
        self.assertEqual(inputs_changed, [], "messages differ from the recorded ones")
        fields = ("document", "--utf8 document", "log", "part files")
        differ = []
        for key in sorted(made):
            got, want = made[key].split()[2:], recorded[key].split()[2:]
            if got != want:
                differ.append(key + ": " + ", ".join(
                    f for f, g, w in zip(fields, got, want) if g != w))
        self.assertEqual(differ, [], f"{len(differ)} of {len(made)} messages differ")


class FixtureTest(GoldenCase):
    def test_generator_makes_the_committed_messages(self):
        names = []
        for name, message in golden.fixture_messages():
            names.append(name)
            with self.subTest(name):
                recorded, _ = golden.read_fixture(name)
                self.assertEqual(recorded, message)
        committed = sorted(n for n in os.listdir(golden.FIXTURES)
                           if os.path.isdir(golden.fixture_dir(n)))
        self.assertEqual(committed, sorted(names))
        self.assertGreaterEqual(len(names), 36)

    def test_outputs_equal_the_recorded_ones(self):
        for name, _ in golden.fixture_messages():
            with self.subTest(name):
                message, want = golden.read_fixture(name)
                got = golden.run(DUMP, message, self.scratch)
                self.assertEqual(got.log, want.log, _diff(want.log, got.log, "log"))
                self.assertEqual(got.document, want.document,
                                 _diff(want.document, got.document, "document"))
                self.assertEqual(got.document_utf8, want.document_utf8,
                                 _diff(want.document_utf8, got.document_utf8,
                                       "--utf8 document"))
                self.assertEqual(len(got.parts), len(want.parts), "part file count")
                for n, (g, w) in enumerate(zip(got.parts, want.parts), 1):
                    self.assertEqual(g, w, f"part file {n} differs")

    def test_a_changed_output_is_caught(self):
        # the comparison itself: a part file one byte longer, a document with
        # another part-file order and a different log line all differ
        message, want = golden.read_fixture("worked-example")
        got = golden.run(DUMP, message, self.scratch)
        self.assertEqual(got, want)
        changed = [got._replace(parts=[got.parts[0] + b"x"] + got.parts[1:]),
                   got._replace(document=got.document.replace(b"@PART1@", b"@PART3@")),
                   got._replace(log=got.log + b"WARN  extra\n")]
        for spoilt in changed:
            self.assertNotEqual(golden.digest_line("k", message, spoilt),
                                golden.digest_line("k", message, want))


class GeneratedTest(GoldenCase):
    def test_generated_messages_equal_the_recorded_digests(self):
        self.assert_digests(os.path.join(golden.FIXTURES, "generated.sha256"),
                            golden.generated_messages())


class CorpusTest(GoldenCase):
    def test_corpus_equals_the_recorded_digests(self):
        if not os.path.isdir(CORPUS):
            self.skipTest(f"no corpus at {CORPUS}")
        self.assert_digests(os.path.join(golden.FIXTURES, "corpus.sha256"),
                            golden.corpus_items(CORPUS))


if __name__ == "__main__":
    unittest.main()
