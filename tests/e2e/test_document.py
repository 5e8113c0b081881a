"""The message document against its published description: every document
torvane-dump makes validates against share/torvane/torvane-document.xsd
(xmllint --schema), every JSON form of it (--json) against
share/torvane/torvane-document.schema.json (Python's jsonschema) and holds
exactly what the XML form holds, mapped as torvane-document(5) says; each
schema refuses what torvane never writes; and the post carries the JSON form
in the field json when the document setting asks for it, leaving the XML
post as it was otherwise.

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
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from torvane_e2e import CORPUS, DUMP, SOURCE, corpus, golden
from torvane_e2e.delivery import USER, PASSWORD
from torvane_e2e.receiver import Receiver
from test_receiver_extras import MESSAGE, CaptureCase, multipart_parts, normalised

XSD = os.path.join(SOURCE, "share", "torvane", "torvane-document.xsd")
JSON_SCHEMA = os.path.join(SOURCE, "share", "torvane", "torvane-document.schema.json")
MANUAL = os.path.join(SOURCE, "man", "torvane-document.5")
XMLLINT = shutil.which("xmllint")
try:
    import jsonschema
except ImportError:  # Debian's python3-jsonschema (scripts/setup-deps test)
    jsonschema = None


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

    FORMS = {"xml": [], "utf8": ["--utf8"], "json": ["--json"], "json-utf8": ["--utf8", "--json"]}

    def __init__(self, items, directory, forms=("xml", "utf8")):
        self.directory = directory
        self.forms = forms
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
            for form in self.forms:
                options = self.FORMS[form]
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


# --- the JSON form --------------------------------------------------------------

# What the JSON form makes of an element, by the kind of element: per child
# name, whether it is an array there and the child's kind (None: a string).
# Header fields are arrays; content-type, content-transfer-encoding and
# content-disposition among them are objects, every other field a string.
# The field elements always have "#text", every other object only when the
# element has text.
KINDS = {
    "email": {"file": (False, "file"), "headers": (False, "headers"),
              "parser_version": (False, None), "sub": (True, "sub"),
              "torvmail": (False, None)},
    "sub": {"content-disposition": (True, "title"), "file": (True, "file"),
            "headers": (False, "headers"), "parent-boundary": (False, None),
            "sub": (True, "sub")},
    "file": {"tempname": (True, None)},
    "title": {"filename": (False, None)},
    "content-type": {"boundary": (False, None), "charset": (False, None),
                     "name": (False, None)},
    "content-transfer-encoding": {},
    "content-disposition": {"filename": (False, None), "size": (False, None)},
}
FIELD_KINDS = ("content-type", "content-transfer-encoding", "content-disposition")
_NOT_XML_CHAR = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def json_text(raw):
    """A text of the XML form as the JSON form carries it: UTF-8 as it is,
    else every byte read as Windows-1252; characters XML forbids (and the
    bytes Windows-1252 leaves undefined) become U+FFFD."""
    raw = (raw or b"").replace(b"]]]]><![CDATA[>", b"]]>")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = raw.decode("cp1252", "replace")
    return _NOT_XML_CHAR.sub("\ufffd", text)


def as_json(node, kind="email"):
    """The JSON value of a corpus.Node read from the XML form."""
    if kind is None:
        return json_text(node.text)
    out = {"@" + name: value for name, value in node.attrs}
    for child in node.children:
        if kind == "headers":
            many, child_kind = True, child.name if child.name in FIELD_KINDS else None
        else:
            many, child_kind = KINDS[kind][child.name]
        value = as_json(child, child_kind)
        if many:
            out.setdefault(child.name, []).append(value)
        else:
            assert child.name not in out, child.name
            out[child.name] = value
    if kind in FIELD_KINDS or node.text:
        out["#text"] = json_text(node.text)
    return out


_PATH = re.compile(rb"[^\s\"<>]*torvm(?:ime|ail)_[A-Za-z0-9]{6}")


def numbered_paths(text):
    """The text with each part-file and message path replaced by @n@, in the
    order they first occur."""
    seen = {}
    return _PATH.sub(lambda m: b"@%d@" % seen.setdefault(m.group(0), len(seen) + 1), text)


@unittest.skipUnless(jsonschema, "Python's jsonschema (python3-jsonschema) is not installed")
class JsonSchemaTest(unittest.TestCase):
    def setUp(self):
        if not os.access(DUMP, os.X_OK):
            self.skipTest(f"torvane-dump not built: {DUMP}")
        self.scratch = tempfile.mkdtemp(prefix="torvane-document-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        with open(JSON_SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        validator_class = jsonschema.validators.validator_for(schema)
        validator_class.check_schema(schema)
        self.validator = validator_class(schema)

    def assert_json_forms(self, items):
        """Every JSON form is UTF-8, valid, and the XML form mapped."""
        documents = Documents(items, self.scratch, tuple(Documents.FORMS))
        self.assertEqual(documents.failures, [], "torvane-dump failed")
        problems = []
        for key, _ in items:
            for form, xml_form in (("json", "xml"), ("json-utf8", "utf8")):
                text = documents.read(key, form)
                try:
                    document = json.loads(text.decode("utf-8"))
                except ValueError as error:
                    problems.append(f"{key} ({form}): not UTF-8 JSON: {error}")
                    continue
                errors = sorted(self.validator.iter_errors(document), key=str)
                if errors:
                    problems.append(f"{key} ({form}): {errors[0].message} at "
                                    f"{list(errors[0].absolute_path)}")
                want = {"email": as_json(corpus.read_document(
                    numbered_paths(documents.read(key, xml_form))))}
                if json.loads(numbered_paths(text).decode("utf-8")) != want:
                    problems.append(f"{key} ({form}): differs from the XML form")
        self.assertEqual(problems, [], f"{len(problems)} of {2 * len(items)} JSON documents")
        return 2 * len(items)

    def test_golden_documents(self):
        items = list(golden.fixture_messages()) + golden.generated_messages()
        print(f"\ngolden set: {self.assert_json_forms(items)} JSON documents valid",
              file=sys.stderr)

    def test_corpus_documents(self):
        if not os.path.isdir(CORPUS):
            self.skipTest(f"no corpus at {CORPUS}")
        items = golden.corpus_items(CORPUS)
        print(f"\ncorpus: {self.assert_json_forms(items)} JSON documents valid",
              file=sys.stderr)

    def test_texts_are_utf8_whatever_the_bytes(self):
        # (raw header value, the string the JSON form carries)
        cases = [
            (b"caf\xc3\xa9", "caf\u00e9"),                 # UTF-8 stays
            (b"caf\xe9 \x80", "caf\u00e9 \u20ac"),        # not UTF-8: Windows-1252
            (b"\xc3\xa9 \xe9", "\u00c3\u00a9 \u00e9"),   # mixed: the whole text as 1252
            (b"a\x81b", "a\ufffdb"),                       # undefined in Windows-1252
            (b"bell\x07 nul\x00 tab\t", "bell\ufffd nul\ufffd tab\t"),
            (b"\xed\xa0\x80", "\u00ed\u00a0\u20ac"),    # an encoded surrogate is no UTF-8
            (b'quote " back \\ ]]> end', 'quote " back \\ ]]> end'),
        ]
        message = b"".join(b"X-T%d: %s\r\n" % (n, raw) for n, (raw, _) in enumerate(cases))
        message += b"Subject: =?iso-8859-1?q?Caf=E9?=\r\n\r\nbody\r\n"
        documents = Documents([("texts", message)], self.scratch, ("json", "json-utf8"))
        plain = json.loads(documents.read("texts", "json").decode("utf-8"))
        utf8 = json.loads(documents.read("texts", "json-utf8").decode("utf-8"))
        for n, (_, want) in enumerate(cases):
            with self.subTest(n=n):
                self.assertEqual(plain["email"]["headers"][f"x-t{n}"], [want])
        # The subject's word is decoded into its charset's bytes (0xE9),
        # which are not UTF-8; with --utf8 it is converted from its charset.
        self.assertEqual(plain["email"]["headers"]["subject"], ["Caf\u00e9"])
        self.assertEqual(utf8["email"]["headers"]["subject"], ["Caf\u00e9"])

    def test_spoilt_documents_fail(self):
        valid = {"email": {
            "headers": {"content-type": [{"@case": "a", "boundary": "b1", "#text": "m"}],
                        "received": ["a", "b"]},
            "parser_version": "2.x build 592",
            "sub": [{"file": [{"@name": "a.pdf", "tempname": ["/s/torvmime_Ab12Cd"]}],
                     "headers": {"content-type": [{"@case": "f", "#text": "x"}]},
                     "parent-boundary": "b1"},
                    {"content-disposition": [{"filename": "c.txt"}],
                     "file": [{"tempname": ["/s/torvmime_Ef34Gh"]}]}],
            "torvmail": "/s/torvmail_Xy56Zw"}}
        self.assertEqual(list(self.validator.iter_errors(valid)), [])

        def spoil(change):
            document = json.loads(json.dumps(valid))
            change(document["email"])
            return document
        cases = {
            "an unknown case letter": lambda e: e["sub"][0]["headers"]["content-type"][0]
            .update({"@case": "h"}),
            "a header field that is not an array": lambda e: e["headers"]
            .update({"received": "a"}),
            "a sub that is not an array": lambda e: e.update({"sub": e["sub"][0]}),
            "a tempname that is not an array": lambda e: e["sub"][0]["file"][0]
            .update({"tempname": "/s/torvmime_Ab12Cd"}),
            "no parser_version": lambda e: e.pop("parser_version"),
            "a part without parent-boundary": lambda e: e["sub"][0].pop("parent-boundary"),
            "a part with two files": lambda e: e["sub"][0]["file"].append(
                e["sub"][0]["file"][0]),
            "a uuencoded file with parts": lambda e: e["sub"][1].update({"sub": [{}]}),
            "a field value without #text": lambda e: e["headers"]["content-type"][0]
            .pop("#text"),
            "two disposition kinds": lambda e: e["headers"].update(
                {"content-disposition": [{"@inline": "true", "@attachment": "true",
                                          "#text": "x"}]}),
            "a name the XML writer would have reduced": lambda e: e["sub"][0]["file"][0]
            .update({"@name": "a pdf"}),
            "an unknown member": lambda e: e.update({"extra": "x"}),
        }
        for label, change in cases.items():
            with self.subTest(label):
                self.assertNotEqual(list(self.validator.iter_errors(spoil(change))), [])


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


def _tempnames(value):
    """The tempname strings of a JSON document, in document order."""
    if isinstance(value, dict):
        out = []
        for key, child in value.items():
            out += child if key == "tempname" else _tempnames(child)
        return out
    if isinstance(value, list):
        return [path for item in value for path in _tempnames(item)]
    return []


@unittest.skipUnless(jsonschema, "Python's jsonschema (python3-jsonschema) is not installed")
class JsonPostTest(CaptureCase):
    """The post torvane makes, captured byte for byte."""

    def test_document_setting_picks_the_field(self):
        plain_headers, plain = self.capture_one({})
        xml_headers, xml = self.capture_one({"document": "xml"})
        json_headers, posted = self.capture_one({"document": "json"})
        plain_type, json_type = plain_headers["content-type"], json_headers["content-type"]
        # document xml is the post without the setting, byte for byte.
        self.assertEqual(normalised(xml, xml_headers["content-type"]),
                         normalised(plain, plain_type))

        plain_parts = multipart_parts(plain, plain_type)
        parts = multipart_parts(posted, json_type)
        self.assertEqual([n for n, _, _ in parts][:3], ["user", "password", "json"])
        self.assertEqual(len(parts), len(plain_parts))
        _, head, content = parts[2]
        self.assertIn(b"\r\nContent-Type: application/json", head)
        with open(JSON_SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        document = json.loads(content.decode("utf-8"))
        jsonschema.validators.validator_for(schema)(schema).validate(document)
        uploads = [n for n, _, _ in parts[3:]]
        self.assertEqual(_tempnames(document), uploads)
        self.assertEqual(len(uploads), 2)
        self.assertEqual(document["email"]["sub"][1]["file"][0]["@name"], "a.bin")
        # Each upload: the part file's name and application/octet-stream,
        # whatever the part is (the document has its own name and type).
        for name, head, _ in parts[3:]:
            self.assertIn(b'; filename="%s"' % os.path.basename(name).encode(), head)
            self.assertIn(b"\r\nContent-Type: application/octet-stream", head)

        # Apart from that field the post is the XML one.
        def without(body, content_type, field):
            boundary = re.search(r"boundary=([^;]+)", content_type).group(1).encode()
            pieces = re.split(rb"(?=--" + re.escape(boundary) + rb")", body)
            return normalised(b"".join(p for p in pieces
                                       if b'name="%s"' % field not in p[:200]), content_type)
        self.assertEqual(without(posted, json_type, b"json"),
                         without(plain, plain_type, b"xml"))


    def test_reference_receiver_takes_the_json_form(self):
        result = self.deliver(MESSAGE, keys=[self.entry()], global_settings={"document": "json"})
        self.assertEqual(result.returncode, 0, result.log)
        [post] = self.receiver.posts()
        self.assertIsNone(post.problem)
        self.assertEqual(post.field_names[:3], ["user", "password", "json"])
        self.assertEqual([u.field for u in post.uploads], _tempnames(json.loads(post.xml)))
        self.assertEqual([u.data for u in post.uploads], [b"hello\r\n", bytes(range(6))])
        self.assertEqual(post.extras["subject"], "extras")

    def test_readme_snippet_reads_the_post(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        start = readme.index("### The message document")
        [snippet] = re.findall(r"```php\n(.*?)```", readme[start:readme.index("\n### ", start + 1)],
                               re.S)
        script = self.path("snippet.php")
        seen = self.path("seen.json")
        with open(script, "w", encoding="utf-8") as f:
            f.write("<?php\n" + snippet + "\nfile_put_contents(" + repr(seen) + ", json_encode("
                    "['subject' => $subject, 'names' => $names, 'last_upload' => $upload]));\n")
        receiver = Receiver(self.path("snippet-store"), script=script)
        self.addCleanup(receiver.stop)
        entry = {"url": receiver.url(), "user": USER, "password": PASSWORD}
        result = self.deliver(MESSAGE, keys=[entry], global_settings={"document": "json"})
        self.assertEqual(result.returncode, 0, result.log)
        with open(seen, encoding="utf-8") as f:
            got = json.load(f)
        self.assertEqual(got["subject"], "extras")
        self.assertEqual(got["names"], [None, "a.bin"])
        self.assertEqual((got["last_upload"]["error"], got["last_upload"]["size"]), (0, 6))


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
