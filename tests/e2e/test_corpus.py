"""Real-world messages through torvane-dump, checked against independent decoders.

Every message of the corpus (../shared/corpus: the public test suites of other
mail software; mbox files split into their messages; TNEF files wrapped into a
message as a base64 application/ms-tnef attachment; bare base64 / uuencoded
data wrapped into a message) is first converted the way pipe intake stores
it: every LF not preceded by CR becomes CR LF, a bare CR stays. torvane-dump
then parses it. Checked for each message:

- it parses: exit status 0, no sanitizer report on standard error (the
  sanitizer build runs this same test with its own torvane-dump), a document
  in the writer's layout;
- the document is well-formed XML (expat), unless the message's own header
  bytes cannot be carried by XML (listed below, and the reason is checked);
- every part file listed exists, keeps to the part-file limit (each decoder's
  own rule), and no other file is left in the part directory;
- each body equals what the independent decoders make of it: Python's email
  package (compat32, headers unfolded) for structure, base64,
  quoted-printable and plain bodies (the raw lines between the delimiter
  lines, the line ending before a delimiter line included, as torvane keeps
  it), the uu module for uuencoded files, Debian's tnef program for TNEF
  attachments, and the decoded files shipped beside some corpus files.

Where torvane's documented lenient rules differ from the oracle, the message
is listed in KNOWN with the rule; the test fails when a listed message shows
a difference of another kind, or no longer differs at all.

The per-folder figures (parsed / equal to the oracle / known differences) are
printed on standard error at the end.
"""

import collections
import email.encoders
import email.policy
import concurrent.futures
import os
import shutil
import sys
import tempfile
import unittest

from torvane_e2e import CORPUS, DUMP
from torvane_e2e import corpus, corpus_check, corpus_oracle

# --- torvane's rules that the oracle does not share -----------------------------

_MIME = frozenset({
    "structure", "part-count", "text-content", "base64-content",
    "quoted-printable-content", "attached-message", "attached-encoded",
    "uu-count", "uu-content", "uu-name",
    "uu-in-part-lines", "uu-unexpected", "uu-in-preamble"})

# rule -> (what torvane does and why the oracle differs, finding kinds allowed)
RULES = {
    "header-end": (
        "The header block ends at another line. torvane drops a line without "
        "a field separator (a colon directly followed by a space or tab) and "
        "reads on; a line of folding white space only, or a first line that "
        "starts with white space, ends the block. The oracle ends the block "
        "at the first line that is not a field, and takes fields torvane "
        "drops ('Name:value', 'Name:' alone) or refuses fields torvane takes "
        "('Name : v', a name with a space or a byte-order mark).",
        _MIME | {"second-oracle"}),
    "prefix-delimiter": (
        "A line that starts with two hyphens and the boundary is a delimiter "
        "line whatever follows (a closing one with a hyphen in either of the "
        "two bytes after the boundary), so boundaries that are prefixes of "
        "each other, or delimiter lines with text after them, cut the body "
        "elsewhere; the oracle allows only blanks after the boundary.", _MIME),
    "same-boundary": (
        "A nested multipart reuses its parent's boundary: torvane's inner "
        "level takes the delimiter lines as its own, the oracle gives them "
        "to the outer level.", _MIME),
    "outer-delimiter": (
        "Each level stops only at its own multipart's delimiter lines: a "
        "nested multipart without its closing delimiter reads on to the end "
        "of the file, skipping the outer delimiters; the oracle ends a part "
        "at a delimiter line of any enclosing multipart.",
        _MIME | {"second-oracle"}),
    "double-delimiter": (
        "Two delimiter lines in a row: the oracle skips the second; torvane "
        "reads it as the first header line of the part (no separator: "
        "dropped) and the part follows.", _MIME | {"second-oracle"}),
    "no-delimiter": (
        "A multipart body without a single delimiter line of its boundary: "
        "torvane skips every line as preamble and stores nothing; the oracle "
        "keeps the body as text.", frozenset({"structure", "part-count"})),
    "rfc2231-boundary": (
        "The boundary is given in RFC 2231 form (boundary*=charset''value); "
        "torvane does not decode RFC 2231 parameters, so no line matches.",
        frozenset({"part-count", "structure"})),
    "empty-boundary": (
        "boundary=\"\": a delimiter line needs at least 5 bytes, so the "
        "lines '--' do not count; the oracle takes them.",
        frozenset({"part-count", "structure"})),
    "boundary-space": (
        "The quoted boundary ends in blanks: torvane keeps them, so a line "
        "without them is no delimiter (as the file itself says it must be); "
        "the oracle strips them.", frozenset({"part-count", "text-content"})),
    "ct-substring": (
        "The content-type case is a substring test on the whole value: "
        "'multipart/' in a parameter makes a text/html part a multipart.",
        frozenset({"structure"})),
    "base64-junk": (
        "The body is not clean base64: torvane decodes the alphabet "
        "characters, skips the rest and drops an unfinished group; the "
        "oracle's decoder gives up and returns the text unchanged.",
        frozenset({"base64-content"})),
    "uu-begin": (
        "Begin line rules: the mode must read as a decimal 1 to 777 (1477 "
        "is refused) and the name must not be empty; the uu module accepts "
        "both.", frozenset({"uu-count", "text-content", "second-oracle"})),
    "uu-in-text": (
        "uuencoded files are taken out of the message's own text body and "
        "stored apart; the decoded text shipped with the message keeps them.",
        frozenset({"second-oracle"})),
    "bare-cr": (
        "CR-only line ends: torvane's lines end at CR LF only, so the whole "
        "file is one header line; the oracle splits lines at a bare CR.",
        frozenset({"uu-count", "text-content"})),
    "xml-raw-bytes": (
        "Header text is written into the document unconverted: bytes that "
        "are not UTF-8, or control bytes (ESC of an ISO-2022-JP subject "
        "after decoding), make the document not well-formed XML.",
        frozenset({"expat"})),
    "tnef-title": (
        "A TNEF attachment is named by its attAttachTitle (the short 8.3 "
        "name, or none); tnef uses the long MAPI file name (or 'tnef-tmp').",
        frozenset({"tnef-name"})),
    "tnef-mapi-data": (
        "The attachment's content is held in a MAPI property (attached "
        "object, embedded message) rather than in attAttachData: torvane "
        "stores what attAttachData holds (often nothing); tnef decodes the "
        "property.", frozenset({"tnef-extra", "tnef-missing", "tnef-name"})),
    "tnef-truncated": (
        "tnef stops early ('Unexpected end of input') and extracts nothing; "
        "torvane copies the attachment data, whose PNG chunk checksums all "
        "hold.", frozenset({"tnef-extra-intact"})),
    "tnef-body": (
        "The expected output shipped with the file (used because tnef "
        "aborts on it) also holds the message body, which torvane does not "
        "extract: only attachments are.", frozenset({"tnef-missing"})),
}

# corpus key -> rules that explain its differences (see RULES)
KNOWN = {
    "cpython/msg_15.txt": ("same-boundary",),
    "cpython/msg_17.txt": ("no-delimiter",),
    "cpython/msg_19.txt": ("header-end",),  # starts with a body line
    "cpython/msg_31.txt": ("no-delimiter",),  # boundary BOUNDARY_, lines --BOUNDARY
    "cpython/msg_33.txt": ("rfc2231-boundary",),
    "cpython/msg_35.txt": ("header-end",),  # no empty line after the header
    "cpython/msg_38.txt": ("outer-delimiter",),
    "cpython/msg_39.txt": ("same-boundary",),
    "enmime/low-quality/bad-header-start.raw": ("header-end",),  # " From:" first
    "enmime/low-quality/bad-header-wrap.raw": ("header-end",),  # unindented fold
    "enmime/mail/erroneous.raw": ("header-end",),
    "enmime/mail/mime-bad-content-transfer-encoding.raw": ("base64-junk",),
    "enmime/mail/qp-utf8-header-no-break.raw": ("header-end",),
    "enmime/parts/extra-base64-character.raw": ("base64-junk",),
    "enmime/parts/html-with-boundary.raw": ("ct-substring",),
    "enmime/parts/multi-malformed.raw": ("header-end",),  # part without header
    "gmime/mbox/substring.mbox#1": ("same-boundary",),
    "gmime/mbox/substring.mbox#2": ("empty-boundary",),
    "mail-message/204-sgfolder.mbox#0": ("xml-raw-bytes",),
    "mime-tools/utf8-bom-at-start.msg": ("header-end",),  # byte-order mark
    "mime4j/mimetools-testmsgs/2002_06_12_doublebound.msg": ("double-delimiter",),
    "mime4j/mimetools-testmsgs/badbound.msg": ("no-delimiter",),
    "mime4j/mimetools-testmsgs/double-bound.msg": ("double-delimiter",),
    "mime4j/mimetools-testmsgs/hdr-fakeout.msg": ("header-end",),
    "mime4j/mimetools-testmsgs/multi-frag.msg": ("outer-delimiter",),
    "mime4j/mimetools-testmsgs/sig-uu.msg": ("uu-begin", "uu-in-text"),  # "begin 644 "
    "mime4j/mimetools-testmsgs/uu-zeegee.msg": ("uu-in-text",),
    "mime4j/testmsgs/basic-plain-with-bad-header-separator.msg": ("header-end",),
    "mime4j/testmsgs/ending-boundaries.msg": ("prefix-delimiter",),
    "mime4j/testmsgs/malformedHeader-nocrlfcrlf.msg": ("header-end",),
    "mime4j/testmsgs/malformedHeader-noheader.msg": ("header-end",),
    "mime4j/testmsgs/malformedHeaderStartsBody-nocrlfcrlf.msg": ("header-end",),
    "mime4j/testmsgs/malformedHeaderStartsBody-noheader.msg": ("header-end",),
    "mime4j/testmsgs/missing-boundary.msg": ("no-delimiter",),
    "mime4j/testmsgs/missing-inner-boundary.msg": ("no-delimiter",),
    "mime4j/testmsgs/missing-inner-start-boundary.msg": ("no-delimiter",),
    "mime4j/testmsgs/multipartemptypart.msg": ("double-delimiter",),
    "mime4j/testmsgs/multipartnopart.msg": ("no-delimiter",),
    "mime4j/testmsgs/obsolete.msg": ("header-end",),
    "mime4j/testmsgs/very-long-boundary.msg": ("boundary-space",),
    "mime4j/testmsgs/very-very-long-boundary.msg": ("boundary-space",),
    "mime4j/testmsgs/weird-boundary.msg": ("boundary-space",),
    "mimekit/mbox/issue1189.mbox.txt#1": ("header-end",),  # no empty line
    "mimekit/mbox/simple.mbox.txt#1": ("same-boundary",),
    "mimekit/mbox/simple.mbox.txt#2": ("empty-boundary",),
    "mimekit/messages/empty-multipart.txt": ("outer-delimiter",),
    "mimekit/messages/feedback-report.txt": ("header-end",),  # byte-order mark
    "mimekit/messages/issue358.txt": ("header-end",),
    "mimekit/messages/japanese.txt": ("xml-raw-bytes",),
    "mimekit/tnef/MAPI_ATTACH_DATA_OBJ.tnef": ("tnef-mapi-data",),
    "mimekit/tnef/MAPI_OBJECT.tnef": ("tnef-mapi-data",),
    "mimekit/tnef/attachments.tnef": ("tnef-title",),
    "mimekit/tnef/christmas.tnef": ("tnef-title", "tnef-mapi-data"),
    "mimekit/tnef/long-filename.tnef": ("tnef-title",),
    "mimekit/tnef/missing-filenames.tnef": ("tnef-title",),
    "mimekit/tnef/multi-value-attribute.tnef": ("tnef-title",),
    "mimekit/tnef/panic.tnef": ("tnef-body",),
    "mimekit/tnef/rich-text.eml": ("tnef-title", "tnef-mapi-data"),
    "mimekit/tnef/winmail.tnef": ("tnef-mapi-data",),
    "ruby-mail/attachment_emails/attachment_with_quoted_filename.eml": ("xml-raw-bytes",),
    "ruby-mail/error_emails/bad_date_header2.eml": ("no-delimiter",),
    "ruby-mail/error_emails/bad_subject.eml": ("header-end",),  # blank fold line
    "ruby-mail/error_emails/invalid_subject_characters.eml": ("xml-raw-bytes",),
    "ruby-mail/error_emails/missing_body.eml": ("no-delimiter",),
    "ruby-mail/error_emails/new_line_in_to_header.eml": ("header-end",),
    "ruby-mail/mime_emails/raw_email4.eml": ("prefix-delimiter",),
    "ruby-mail/mime_emails/raw_email_encoded_stack_level_too_deep.eml": ("xml-raw-bytes",),
    "ruby-mail/plain_emails/raw_email.eml": ("xml-raw-bytes",),
    "ruby-mail/plain_emails/raw_email_double_at_in_header.eml": ("xml-raw-bytes",),
    "ruby-mail/plain_emails/raw_email_incorrect_header.eml": ("header-end",),
    "ruby-mail/plain_emails/raw_email_string_in_date_field.eml": ("xml-raw-bytes",),
    "ruby-mail/rfc2822/example13.eml": ("header-end",),  # "From  : ..."
    "ruby-mail/rfc2822/example14.eml": ("header-end",),  # blank fold line
    "stalwart/malformed/000.eml": ("double-delimiter",),
    "stalwart/malformed/001.eml": ("prefix-delimiter",),
    "stalwart/malformed/002.eml": ("no-delimiter",),
    "stalwart/malformed/003.eml": ("same-boundary",),
    "stalwart/malformed/004.eml": ("prefix-delimiter",),
    "stalwart/malformed/005.eml": ("prefix-delimiter",),
    "stalwart/malformed/007.eml": ("prefix-delimiter",),
    "stalwart/malformed/008.eml": ("prefix-delimiter",),
    "stalwart/malformed/009.eml": ("outer-delimiter",),
    "stalwart/malformed/011.eml": ("outer-delimiter",),
    "stalwart/malformed/012.eml": ("outer-delimiter",),
    "stalwart/malformed/013.eml": ("same-boundary",),
    "stalwart/malformed/016.eml": ("prefix-delimiter",),
    "stalwart/malformed/019.eml": ("header-end",),
    "stalwart/malformed/020.eml": ("outer-delimiter",),
    "stalwart/malformed/021.eml": ("outer-delimiter",),
    "tnef-project/MAPI_ATTACH_DATA_OBJ.tnef": ("tnef-mapi-data",),
    "tnef-project/MAPI_OBJECT.tnef": ("tnef-mapi-data",),
    "tnef-project/long-filename.tnef": ("tnef-title",),
    "tnef-project/missing-filenames.tnef": ("tnef-title",),
    "tnef-project/multi-value-attribute.tnef": ("tnef-title",),
    "tnefparse/IPM-DistList.tnef": ("tnef-mapi-data",),
    "tnefparse/bad_checksum.tnef": ("tnef-truncated",),
    "tnefparse/duplicate_filename.tnef": ("tnef-mapi-data",),
    "tnefparse/minimal_attachment.tnef": ("tnef-title",),
    "tnefparse/umlaut.tnef": ("tnef-title",),
    "uudeview/binhex.good.msg": ("header-end",),
    "uudeview/heap-oob-ScanData-truncated-headers-Content-Type-variant2.bad.msg": ("header-end",),
    "uudeview/heap-oob-ScanData-truncated-headers-Content-Type.bad.msg": ("header-end",),
    "uudeview/heap-oob-ScanData-truncated-headers-X-Orcl-Content-Type.bad.msg": ("header-end",),
    "uudeview/heap-oob-ScanData-yenc-ybegin-empty-name.fail.msg": ("header-end",),
    "uudeview/heap-oob-ScanData.bad.msg": ("header-end",),
    "uudeview/uuencode-mac-cr.good.msg": ("bare-cr",),
    "uudeview/uuencode-suid-permissions.good.msg": ("uu-begin",),  # mode 1477
    "ytnef/winmail.dat": ("tnef-title",),
    "zbateson/github-102-01.txt": ("xml-raw-bytes",),
    "zbateson/github-102-02.txt": ("xml-raw-bytes",),
    "zbateson/invalid-charset.txt": ("xml-raw-bytes",),
}

# Folders of the corpus README; each must yield messages.
FOLDERS = ("cpython", "mailparser", "mime4j", "mime-tools", "mimekit", "gmime",
           "tnef-project", "tnefparse", "ytnef", "uudeview", "email-mime",
           "mail-box", "mail-message", "zbateson", "stalwart", "enmime",
           "ruby-mail")


def kinds_of(outcome):
    """The kinds of difference an outcome shows (findings, expat, second)."""
    kinds = {finding.what for finding in outcome.findings}
    if outcome.expat_error is not None:
        kinds.add("expat")
    if outcome.second_oracle is not None:
        kinds.add("second-oracle")
    return kinds


def describe(outcome):
    lines = [f"{f.part} {f.what}: {f.detail}" for f in outcome.findings]
    if outcome.expat_error is not None:
        lines.append(f"expat: {outcome.expat_error} "
                     f"(unrepresentable: {sorted(outcome.unrepresentable)})")
    if outcome.second_oracle is not None:
        lines.append(f"shipped decoded file: {outcome.second_oracle}")
    return "\n  ".join(lines)


class CorpusTest(unittest.TestCase):
    """One run of torvane-dump per corpus message, shared by the tests."""

    outcomes = []

    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(CORPUS):
            raise unittest.SkipTest(f"corpus folder absent: {CORPUS}")
        if not os.access(DUMP, os.X_OK):
            raise unittest.SkipTest(f"torvane-dump not built: {DUMP}")
        if shutil.which("tnef") is None:
            raise unittest.SkipTest("Debian's tnef program is not installed "
                                    "(apt-get install tnef)")
        cls.scratch = tempfile.mkdtemp(prefix="torvane-corpus-")
        cls.items = corpus.discover(CORPUS)
        workers = min(8, os.cpu_count() or 1)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            cls.outcomes = list(pool.map(
                lambda item: corpus_check.check_item(DUMP, item, cls.scratch),
                cls.items))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(getattr(cls, "scratch", ""), ignore_errors=True)
        if cls.outcomes:
            sys.stderr.write(summary(cls.outcomes))

    def test_corpus_is_complete(self):
        folders = collections.Counter(item.folder for item in self.items)
        for folder in FOLDERS:
            self.assertGreater(folders[folder], 0, f"no message found in {folder}/")
        keys = {item.key for item in self.items}
        self.assertEqual(sorted(set(KNOWN) - keys), [],
                         "KNOWN names messages the corpus does not have")
        for key, rules in KNOWN.items():
            self.assertEqual([r for r in rules if r not in RULES], [], key)

    def test_every_message_parses(self):
        for outcome in self.outcomes:
            with self.subTest(outcome.item.key):
                self.assertIsNone(outcome.sanitizer, outcome.stderr)
                self.assertEqual(outcome.returncode, 0, outcome.stderr)
                self.assertIsNone(outcome.layout_error)

    def test_part_files_are_sound(self):
        for outcome in self.outcomes:
            with self.subTest(outcome.item.key):
                self.assertEqual(list(outcome.problems), [])

    def test_documents_are_well_formed(self):
        for outcome in self.outcomes:
            key = outcome.item.key
            if outcome.returncode != 0 or outcome.layout_error:
                continue  # reported by test_every_message_parses
            with self.subTest(key):
                if "xml-raw-bytes" in KNOWN.get(key, ()):
                    self.assertIsNotNone(outcome.expat_error,
                                         "listed as not well-formed, but expat reads it")
                    self.assertTrue(outcome.unrepresentable,
                                    "expat refuses a document whose texts XML can carry")
                else:
                    self.assertIsNone(outcome.expat_error,
                                      f"unrepresentable: {sorted(outcome.unrepresentable)}")

    def test_bodies_equal_the_independent_decoders(self):
        for outcome in self.outcomes:
            key = outcome.item.key
            if outcome.returncode != 0 or outcome.layout_error:
                continue  # reported by test_every_message_parses
            with self.subTest(key):
                kinds = kinds_of(outcome) - {"expat"}
                rules = [r for r in KNOWN.get(key, ()) if r != "xml-raw-bytes"]
                if not rules:
                    self.assertEqual(kinds, set(), "\n  " + describe(outcome))
                    continue
                self.assertTrue(kinds, f"listed in KNOWN {rules}, but equal now")
                allowed = set().union(*(RULES[r][1] for r in rules))
                self.assertEqual(kinds - allowed, set(),
                                 f"differences beyond {rules}:\n  " + describe(outcome))


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "fixtures", "corpus", "mixed.eml")


def _part_file(part_dir, starts):
    """The part file whose content starts with `starts`."""
    for name in sorted(os.listdir(part_dir)):
        with open(os.path.join(part_dir, name), "rb") as f:
            if f.read(len(starts)) == starts:
                return os.path.join(part_dir, name)
    raise AssertionError(f"no part file starts with {starts!r}")


def _flip_last_byte(path):
    with open(path, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        byte = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([byte[0] ^ 0x01]))


def _drop_last(path, count):
    os.truncate(path, os.path.getsize(path) - count)


def _append(path, data):
    with open(path, "ab") as f:
        f.write(data)


class HarnessTest(unittest.TestCase):
    """The oracle and the checks on a message of our own (text, quoted-
    printable, a nested base64 part, an attached message, a uuencode part):
    equal when torvane's part files are left alone, and each kind of spoilt
    part file is caught."""

    @classmethod
    def setUpClass(cls):
        if not os.access(DUMP, os.X_OK):
            raise unittest.SkipTest(f"torvane-dump not built: {DUMP}")
        with open(FIXTURE, "rb") as f:
            cls.message = corpus.to_crlf(f.read())
        cls.item = corpus.Item("fixture/mixed.eml", "fixture", FIXTURE, "message", 0)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="torvane-corpus-harness-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def check(self, tamper=None):
        return corpus_check.check_item(DUMP, self.item, self.scratch, tamper=tamper,
                                 data=self.message)

    def test_oracle_keeps_the_line_end_before_a_delimiter(self):
        message = corpus_oracle.oracle_parse(self.message)
        text = message.get_payload()[0]
        self.assertEqual(corpus_oracle.raw_payload(text),
                         b"plain text line\r\nlast line before the delimiter\r\n")
        qp = message.get_payload()[1]
        self.assertEqual(corpus_oracle.decode_qp(corpus_oracle.raw_payload(qp)),
                         b"caf\xe9 and a soft break, trailing blanks stay  \r\na=b\r\n")
        # the parser's own pattern is back for everybody else
        import email
        plain = email.message_from_bytes(self.message)
        self.assertEqual(plain.get_payload()[0].get_payload(),
                         "plain text line\r\nlast line before the delimiter")

    def test_unspoilt_part_files_equal_the_oracle(self):
        outcome = self.check()
        self.assertEqual(outcome.returncode, 0, outcome.stderr)
        self.assertEqual(list(outcome.problems), [])
        self.assertEqual(list(outcome.findings), [])
        self.assertIsNone(outcome.expat_error)
        # text, quoted-printable, html, base64, attached message, uu file
        self.assertEqual(outcome.compared, 6)

    def test_spoilt_part_files_are_caught(self):
        base64_start = bytes(range(8))
        cases = [
            # (what is done to the part files, finding kind or problem text)
            ("flip a decoded base64 byte",
             lambda d: _flip_last_byte(_part_file(d, base64_start)),
             "base64-content"),
            ("lose the line end before the delimiter",
             lambda d: _drop_last(_part_file(d, b"plain text"), 2),
             "text-content"),
            ("one byte more in the quoted-printable body",
             lambda d: _append(_part_file(d, b"caf\xe9"), b"x"),
             "quoted-printable-content"),
            ("a changed attached message",
             lambda d: _flip_last_byte(_part_file(d, b"Subject: attached")),
             "attached-message"),
            ("a changed uuencoded file",
             lambda d: _flip_last_byte(_part_file(d, b"uuencoded payload")),
             "uu-content"),
            ("a part file removed",
             lambda d: os.unlink(_part_file(d, b"<p>inner")),
             "does not exist"),
            ("a stray file in the part directory",
             lambda d: _append(os.path.join(d, "torvmime_stray"), b"x"),
             "is not listed"),
            ("a part file over the limit",
             lambda d: _append(_part_file(d, base64_start),
                               b"\0" * corpus.PART_LIMIT),
             "over the limit"),
        ]
        for label, tamper, expected in cases:
            with self.subTest(label):
                outcome = self.check(tamper)
                kinds = {f.what for f in outcome.findings}
                problems = " | ".join(outcome.problems)
                self.assertTrue(expected in kinds or expected in problems,
                                f"want {expected!r}; got kinds {sorted(kinds)}, "
                                f"problems {problems!r}")

    def test_sanitizer_reports_are_recognised(self):
        cases = [
            ("src/x.cpp:12:5: runtime error: signed integer overflow", True),
            ("==1==ERROR: AddressSanitizer: heap-buffer-overflow on address", True),
            ("==1==ERROR: LeakSanitizer: detected memory leaks", True),
            ("[2026.01.01 00:00:00] WARN  some log line", False),
        ]
        for text, found in cases:
            with self.subTest(text):
                self.assertEqual(corpus.sanitizer_report(text) is not None, found)


class GeneratedTest(unittest.TestCase):
    """Well-formed messages written by Python's own email generator (seeded,
    repeatable): nested multiparts of text and HTML in quoted-printable or
    base64, binary attachments, attached messages, with the byte sequences
    the decoders must get right ("=", "==", "=3D", long words, tabs, trailing
    blanks, non-ASCII). Every body must equal the oracle, with no known
    difference at all: none of torvane's lenient rules applies to them."""

    WORDS = ("hello", "caf\u00e9", "=", "==", "a=b", "=3D", "  ", "\t", ".",
             "--", "begin", "end", "\u20ac", "From ", "\n", "\n", "x" * 90)

    def setUp(self):
        if not os.access(DUMP, os.X_OK):
            self.skipTest(f"torvane-dump not built: {DUMP}")
        self.scratch = tempfile.mkdtemp(prefix="torvane-corpus-generated-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def message(self, rng, depth=0):
        from email.mime.application import MIMEApplication
        from email.mime.message import MIMEMessage
        from email.mime.multipart import MIMEMultipart
        from email.mime.text import MIMEText
        if depth < 3 and rng.random() < 0.5:
            multipart = MIMEMultipart(rng.choice(("mixed", "alternative", "related")))
            for _ in range(rng.randint(1, 4)):
                multipart.attach(self.message(rng, depth + 1))
            return multipart
        from email import charset
        kind = rng.randrange(5)
        text = " ".join(rng.choice(self.WORDS) for _ in range(rng.randint(0, 400)))
        if kind == 0:  # base64 text
            return MIMEText(text, rng.choice(("plain", "html")), "utf-8")
        if kind == 1:  # quoted-printable text
            part = MIMEText("", "plain")
            part.set_charset(charset.Charset("iso-8859-1"))
            del part["Content-Transfer-Encoding"]
            part.set_payload(text.encode("iso-8859-1", "replace"))
            email.encoders.encode_quopri(part)
            return part
        if kind == 3:  # 7bit or 8bit text, stored as it stands
            part = MIMEText("", rng.choice(("plain", "html")), "utf-8")
            del part["Content-Transfer-Encoding"]
            part["Content-Transfer-Encoding"] = "7bit" if text.isascii() else "8bit"
            # raw bytes held the way the parser itself holds them
            part.set_payload(text.encode("utf-8").decode("ascii", "surrogateescape"))
            return part
        if kind == 2:  # binary attachment
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 6000)))
            return MIMEApplication(data, Name=f"data{rng.randrange(100)}.bin")
        inner = MIMEText(text, "plain", "utf-8")  # attached message
        inner["Subject"] = "attached"
        return MIMEMessage(inner)

    def test_generated_messages_equal_the_oracle(self):
        import random
        rng = random.Random(20261222)
        policy = email.policy.compat32.clone(linesep="\n")
        for n in range(200):
            with self.subTest(n):
                message = self.message(rng)
                message["Subject"] = f"generated {n}"
                data = corpus.to_crlf(message.as_bytes(policy=policy))
                item = corpus.Item(f"generated/{n}", "generated", "", "message", 0)
                outcome = corpus_check.check_item(DUMP, item, self.scratch, data=data)
                self.assertEqual(outcome.returncode, 0, outcome.stderr)
                self.assertIsNone(outcome.sanitizer, outcome.stderr)
                self.assertEqual(list(outcome.problems), [])
                self.assertEqual(kinds_of(outcome), set(), describe(outcome))
                self.assertGreater(outcome.compared, 0)


def summary(outcomes):
    """Per-folder figures: messages, parsed, equal to the oracle, known
    differences, unexplained; and leaf bodies compared equal."""
    rows = collections.OrderedDict()
    for outcome in sorted(outcomes, key=lambda o: o.item.folder):
        row = rows.setdefault(outcome.item.folder, collections.Counter())
        row["messages"] += 1
        parsed = outcome.returncode == 0 and not outcome.layout_error \
            and outcome.sanitizer is None
        row["parsed"] += parsed
        differs = bool(kinds_of(outcome)) or bool(outcome.problems)
        if parsed and not differs:
            row["equal"] += 1
        elif outcome.item.key in KNOWN:
            row["known"] += 1
        else:
            row["unexplained"] += 1
        row["bodies"] += outcome.compared
        row["shipped"] += outcome.compared_shipped
    columns = ("messages", "parsed", "equal", "known", "unexplained", "bodies",
               "shipped")
    lines = ["\ncorpus figures: messages; parsed (exit 0, no sanitizer report); "
             "equal (no difference from the oracles); known (listed in KNOWN); "
             "unexplained; bodies (part bodies equal to the oracle); shipped "
             "(bodies also equal to a decoded file shipped with the corpus)\n",
             f"{'folder':<14}" + "".join(f"{c:>12}" for c in columns) + "\n"]
    total = collections.Counter()
    for folder, row in list(rows.items()) + [("total", total)]:
        if folder != "total":
            total.update(row)
        lines.append(f"{folder:<14}" + "".join(f"{row[c]:>12}" for c in columns) + "\n")
    return "".join(lines)


if __name__ == "__main__":
    unittest.main()
