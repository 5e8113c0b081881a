"""The message document against its published description: every document
torvane-dump makes validates against share/torvane/torvane-document.xsd
(xmllint --schema), and the schema refuses what torvane never writes.

The messages are those of the golden set (the committed fixtures and the
seeded generated ones, tests/e2e/torvane_e2e/golden.py) and, when it is on the
machine, the corpus (../shared/corpus, read at test time), each parsed as it
is and with --utf8. A plain document whose texts hold bytes XML cannot carry
(raw 8-bit header bytes that are not UTF-8, control bytes) is no XML
document at all and is not validated; its --utf8 form always is. The
manual torvane-document(5) names every element and attribute the schema
declares.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from torvane_e2e import CORPUS, DUMP, SOURCE, corpus, golden

XSD = os.path.join(SOURCE, "share", "torvane", "torvane-document.xsd")
MANUAL = os.path.join(SOURCE, "man", "torvane-document.5")
XMLLINT = shutil.which("xmllint")


def _carriable(document):
    """Whether the writer's text of `document` is XML: every text UTF-8
    holding only characters XML allows."""
    try:
        return not corpus.unrepresentable(corpus.read_document(document)) - {"cdata-end"}
    except corpus.LayoutError:
        return False


class Documents:
    """What torvane-dump makes of (key, message) items: per key and form
    ("xml", "utf8") the document bytes, written as files under `directory`
    (key path flattened) for the validators."""

    FORMS = {"xml": [], "utf8": ["--utf8"]}

    def __init__(self, items, directory):
        self.directory = directory
        self.files = {}  # (key, form) -> path of the document
        self.failures = []  # (key, form, status, stderr)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
            for result in pool.map(self._one, enumerate(items)):
                for key, form, path, status, stderr in result:
                    if status == 0:
                        self.files[(key, form)] = path
                    else:
                        self.failures.append((key, form, status, stderr))

    def _one(self, numbered):
        n, (key, message) = numbered
        work = os.path.join(self.directory, f"work-{n}")
        os.makedirs(work)
        message_path = os.path.join(work, golden.MESSAGE_NAME)
        with open(message_path, "wb") as f:
            f.write(message)
        out = []
        try:
            for form, options in self.FORMS.items():
                parts = os.path.join(work, "parts-" + form)
                os.mkdir(parts)
                completed = subprocess.run([DUMP] + options + [message_path, parts],
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=300, check=False)
                path = os.path.join(self.directory, f"{n}.{form}")
                with open(path, "wb") as f:
                    f.write(completed.stdout)
                out.append((key, form, path, completed.returncode,
                            completed.stderr.decode("utf-8", "replace")[-500:]))
                shutil.rmtree(parts, True)
        finally:
            shutil.rmtree(work, True)
        return out

    def read(self, key, form):
        with open(self.files[(key, form)], "rb") as f:
            return f.read()


def xmllint_verdicts(paths, schema=XSD):
    """path -> None when it validates, else xmllint's first error line."""
    verdicts = {}
    for start in range(0, len(paths), 200):
        chunk = paths[start:start + 200]
        completed = subprocess.run([XMLLINT, "--noout", "--schema", schema] + chunk,
                                   capture_output=True, text=True, errors="replace",
                                   timeout=600, check=False)
        errors = {}
        for line in completed.stderr.splitlines():
            for path in chunk:
                if line.startswith(path + ":") and path not in errors:
                    errors[path] = line
        for path in chunk:
            if f"{path} validates" in completed.stderr.splitlines():
                verdicts[path] = None
            else:
                verdicts[path] = errors.get(path, "fails to validate")
    return verdicts


@unittest.skipUnless(XMLLINT, "xmllint (libxml2-utils) is not installed")
class XmlSchemaCase(unittest.TestCase):
    def setUp(self):
        if not os.access(DUMP, os.X_OK):
            self.skipTest(f"torvane-dump not built: {DUMP}")
        self.scratch = tempfile.mkdtemp(prefix="torvane-document-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def assert_all_validate(self, items):
        documents = Documents(items, self.scratch)
        self.assertEqual(documents.failures, [], "torvane-dump failed")
        wanted = []
        not_xml = 0
        for (key, form), path in sorted(documents.files.items()):
            if form == "xml" and not _carriable(documents.read(key, form)):
                not_xml += 1
                continue
            wanted.append((key, form, path))
        verdicts = xmllint_verdicts([path for _, _, path in wanted])
        invalid = [f"{key} ({form}): {verdicts[path]}" for key, form, path in wanted
                   if verdicts[path] is not None]
        self.assertEqual(invalid, [], f"{len(invalid)} of {len(wanted)} documents invalid")
        # Every message's --utf8 form, and the plain form of all but those
        # whose texts XML cannot carry.
        self.assertEqual(sum(1 for _, form, _ in wanted if form == "utf8"), len(items))
        self.assertEqual(sum(1 for _, form, _ in wanted if form == "xml") + not_xml, len(items))
        self.assertGreater(len(wanted), len(items))
        return len(wanted), not_xml


class XmlSchemaTest(XmlSchemaCase):
    def test_golden_documents_validate(self):
        items = list(golden.fixture_messages()) + golden.generated_messages()
        checked, not_xml = self.assert_all_validate(items)
        print(f"\ngolden set: {checked} documents valid, {not_xml} plain ones not XML",
              file=sys.stderr)

    def test_corpus_documents_validate(self):
        if not os.path.isdir(CORPUS):
            self.skipTest(f"no corpus at {CORPUS}")
        items = golden.corpus_items(CORPUS)
        checked, not_xml = self.assert_all_validate(items)
        print(f"\ncorpus: {checked} documents valid, {not_xml} plain ones not XML",
              file=sys.stderr)


# A valid document, and ways to spoil it that torvane never produces; each
# must fail to validate (the schema is no looser than the documents need).
VALID = """<?xml version="1.0" encoding="UTF-8"?>
<email>
  <headers>
    <content-type case="a">
      <boundary>
        b1
      </boundary>
      multipart/mixed;boundary=b1
    </content-type>
    <email>
      a@example.org
    </email>
  </headers>
  <parser_version>
    <![CDATA[
      2.x build 592
    ]]>
  </parser_version>
  <sub>
    <file name="a.pdf">
      <tempname>
        /var/spool/torvane/torvmime_Ab12Cd
      </tempname>
    </file>
    <headers>
      <content-disposition attachment="true">
        <filename>
          a.pdf
        </filename>
        attachment;filename=a.pdf
      </content-disposition>
      <content-transfer-encoding case="a">
        base64
      </content-transfer-encoding>
      <content-type case="f">
        application/octet-stream
      </content-type>
    </headers>
    <parent-boundary>
      b1
    </parent-boundary>
  </sub>
  <sub>
    <content-disposition>
      <filename>
        cat.txt
      </filename>
    </content-disposition>
    <file name="cat.txt">
      <tempname>
        /var/spool/torvane/torvmime_Ef34Gh
      </tempname>
    </file>
  </sub>
  <torvmail>
    /var/spool/torvane/torvmail_Xy56Zw
  </torvmail>
</email>
"""

SPOILT = [
    ("an unknown content-type letter", ('case="f"', 'case="h"')),
    ("an unknown transfer-encoding letter", ('<content-transfer-encoding case="a">',
                                             '<content-transfer-encoding case="f">')),
    ("a disposition kind that is not true", ('attachment="true"', 'attachment="1"')),
    ("a file name the writer would have reduced", ('name="a.pdf"', 'name="a pdf"')),
    ("no parser_version", ("<parser_version>\n    <![CDATA[\n      2.x build 592\n"
                           "    ]]>\n  </parser_version>\n", "")),
    ("no torvmail", ("  <torvmail>\n    /var/spool/torvane/torvmail_Xy56Zw\n"
                     "  </torvmail>\n", "")),
    ("another parser_version", ("2.x build 592", "3.0")),
    ("a file without part files", ("      <tempname>\n        /var/spool/torvane/"
                                   "torvmime_Ab12Cd\n      </tempname>\n", "")),
    ("a part file that is not one", ("torvmime_Ab12Cd", "notes.txt")),
    ("a part without its parent-boundary", ("    <parent-boundary>\n      b1\n"
                                            "    </parent-boundary>\n", "")),
    ("a uuencoded file with headers", ("        cat.txt\n      </filename>\n"
                                       "    </content-disposition>\n",
                                       "        cat.txt\n      </filename>\n"
                                       "    </content-disposition>\n    <headers>\n"
                                       "      <content-type case=\"z\" />\n"
                                       "    </headers>\n")),
    ("children out of name order", ("  <sub>\n    <file", "  <torvmail>\n    x\n"
                                    "  </torvmail>\n  <sub>\n    <file")),
    ("a headers element without fields", ("    <content-type case=\"a\">\n      <boundary>\n"
                                          "        b1\n      </boundary>\n"
                                          "      multipart/mixed;boundary=b1\n"
                                          "    </content-type>\n    <email>\n"
                                          "      a@example.org\n    </email>\n", "")),
    ("an unknown element", ("  <torvmail>", "  <extra />\n  <torvmail>")),
    ("an unknown attribute", ("<file name=\"a.pdf\">", "<file name=\"a.pdf\" size=\"3\">")),
]


class SchemaStrictnessTest(XmlSchemaCase):
    def test_spoilt_documents_fail(self):
        paths = {}
        for n, (label, (old, new)) in enumerate([("valid", ("", ""))] + SPOILT):
            text = VALID.replace(old, new, 1) if old else VALID
            self.assertTrue(not old or text != VALID, label)
            path = os.path.join(self.scratch, f"doc-{n}.xml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths[label] = path
        verdicts = xmllint_verdicts(list(paths.values()))
        self.assertIsNone(verdicts[paths["valid"]])
        for label, _ in SPOILT:
            with self.subTest(label):
                self.assertIsNotNone(verdicts[paths[label]], "validates")
                self.assertNotIn("parser error", verdicts[paths[label]])


class ManualTest(unittest.TestCase):
    def test_every_element_and_attribute_is_described(self):
        with open(XSD, encoding="utf-8") as f:
            schema = f.read()
        names = set(re.findall(r'<xs:(?:element|attribute) name="([^"]+)"', schema))
        self.assertGreaterEqual(len(names), 19, names)
        with open(MANUAL, encoding="utf-8") as f:
            manual = f.read().replace("\\-", "-")
        for name in sorted(names):
            with self.subTest(name):
                self.assertRegex(manual, rf"\n\.BR? {re.escape(name)}\b",
                                 f"{name} is not described in man/torvane-document.5")


if __name__ == "__main__":
    unittest.main()
