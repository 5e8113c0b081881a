"""The real-world corpus check: torvane-dump against an independent decoder.

The corpus (../shared/corpus beside the project, TORVANE_CORPUS) holds
messages and TNEF files from the public test suites of other mail software.
This module finds them, turns each into the stored message torvane would
parse, runs torvane-dump on it, reads the document it prints and compares
every part file with what independent decoders make of the same bytes:

- Python's own `email` package (compat32 policy) for the message structure
  and the base64 / quoted-printable / plain bodies, with the stdlib `uu`
  module for uuencoded files;
- Debian's `tnef` program for the attachments inside TNEF parts.

What the comparison takes from torvane's own rules (each documented where
it is used): stored messages have CR LF line ends (bare LF becomes CR LF,
bare CR stays); a part file of a plain leaf holds the body lines as they
stand, the line ending before the next delimiter line included; an attached
message is stored as text, not parsed; part files of one body are
concatenated in `tempname` order.
"""

import base64
import binascii
import contextlib
import email
import email.feedparser
import email.policy
import io
import os
import quopri
import re
import shutil
import subprocess
import tempfile
import threading
import warnings
import xml.parsers.expat
from email._encoded_words import decode_b
from typing import List, NamedTuple, Optional

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import uu

PART_LIMIT = 1048580  # a part file is continued in a new one past this size
# How far a part file may go past PART_LIMIT, by the decoder that wrote it:
# the uuencode decoder tests the size already written (one encoded line of
# at most 63 bytes more), the TNEF copier likewise (one read of 8192 bytes).
UU_SLACK = 63
TNEF_SLACK = 8192

SANITIZER_MARKS = ("runtime error", "ERROR: AddressSanitizer",
                   "ERROR: LeakSanitizer", "AddressSanitizer:",
                   "LeakSanitizer:", "UndefinedBehaviorSanitizer")


# --- the corpus --------------------------------------------------------------

class Item(NamedTuple):
    """One message of the corpus."""
    key: str       # folder/relative/path, "#n" added for the n-th mbox message
    folder: str    # top folder of the corpus
    path: str      # the corpus file it comes from
    kind: str      # "message", "mbox", "tnef", "b64", "uu"
    index: int     # message number inside an mbox file (0 otherwise)
    expected: Optional[str] = None  # second-oracle file (decoded body)


# Files that are data for other checks, not messages.
_NOT_MESSAGES = re.compile(
    r"(^|/)(README\.(txt|md)|ARTISTIC-LICENSE\.txt|COPYING.*|\.gitattributes)$"
    r"|/expected-decoded/|^gmime/mime-part/.*\.png$")
_MESSAGE_SUFFIX = re.compile(r"\.(eml|msg|raw)$")
_MBOX = re.compile(r"(\.mbox|\.mbox\.txt|^mail-box/mbox\.src)$")
# Plain-text folders whose .txt files are messages.
_TXT_MESSAGES = re.compile(
    r"^(cpython/msg_.*|zbateson/.*|mimekit/messages/.*"
    r"|mime-tools/testin/andreas-1296)\.txt$")
# Messages without a suffix.
_BARE_MESSAGES = {"email-mime/mail-1", "email-mime/mail-2",
                  "email-mime/nested-parts", "email-mime/qp-equals"}
# MIME entities (a header block and a body) whose decoded body is shipped
# beside them: they are parsed as messages and also compared with that file.
_ENTITIES_WITH_RESULT = {
    "gmime/mime-part/raptors.b64.txt": "gmime/mime-part/raptors.png",
    "gmime/mime-part/raptors.uu.txt": "gmime/mime-part/raptors.png",
}
# Bare encoded data: wrapped into a message by wrap_encoded().
_ENCODED = {
    "mimekit/encoders/photo.b64": ("b64", "mimekit/encoders/photo.jpg"),
    "mimekit/encoders/photo.uu": ("uu", "mimekit/encoders/photo.jpg"),
    "mime-tools/testin/andreas-1296.uu": ("uu", None),
    "mime-tools/testin/up.gif.uu": ("uu", None),
    "mime-tools/testin/zeegee.gif.uu": ("uu", None),
}
_TNEF = re.compile(r"(\.tnef|^ytnef/winmail\.dat|^ytnef/ytnef-oob-.*)$")


def discover(root):
    """Every corpus item under root, sorted by key."""
    items = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            folder = rel.split("/", 1)[0]
            if "/" not in rel or _NOT_MESSAGES.search(rel):
                continue
            if rel in _ENCODED:
                kind, expected = _ENCODED[rel]
                items.append(Item(rel, folder, path, kind, 0,
                                  expected and os.path.join(root, expected)))
            elif rel in _ENTITIES_WITH_RESULT:
                items.append(Item(rel, folder, path, "message", 0,
                                  os.path.join(root, _ENTITIES_WITH_RESULT[rel])))
            elif _TNEF.search(rel):
                items.append(Item(rel, folder, path, "tnef", 0))
            elif _MBOX.search(rel):
                with open(path, "rb") as f:
                    count = len(split_mbox(f.read()))
                items.extend(Item(f"{rel}#{n}", folder, path, "mbox", n)
                             for n in range(count))
            elif (_MESSAGE_SUFFIX.search(rel) or _TXT_MESSAGES.search(rel)
                  or rel in _BARE_MESSAGES):
                items.append(Item(rel, folder, path, "message", 0))
    return sorted(items, key=lambda item: (item.key.split("#")[0], item.index))


def split_mbox(data):
    """The messages of an mbox file: cut before every line starting with
    "From " (some of these files have no empty line before it, and the
    writers quote such lines inside bodies as ">From "); the From_ line
    itself (the envelope, not part of the message) is dropped."""
    starts = [m.start() for m in re.finditer(rb"(?:\A|(?<=\n))From ", data)]
    messages = []
    for n, start in enumerate(starts):
        end = starts[n + 1] if n + 1 < len(starts) else len(data)
        chunk = data[start:end]
        newline = chunk.find(b"\n")
        messages.append(chunk[newline + 1:] if newline >= 0 else b"")
    return messages


def to_crlf(data):
    """The message as torvane stores it: every LF not preceded by CR becomes
    CR LF (pipe intake does exactly this); a bare CR stays as it is."""
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


TNEF_BOUNDARY = b"=_torvane_corpus_tnef"


def wrap_tnef(data, label):
    """A message with a text part and `data` as a base64 application/ms-tnef
    attachment named winmail.dat."""
    b = TNEF_BOUNDARY
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return (b"From: corpus@torvane.test\r\n"
            b"Subject: TNEF " + label.encode() + b"\r\n"
            b"MIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"" + b + b"\"\r\n"
            b"\r\n"
            b"--" + b + b"\r\n"
            b"Content-Type: text/plain; charset=us-ascii\r\n"
            b"\r\n"
            b"TNEF corpus file\r\n"
            b"--" + b + b"\r\n"
            b"Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"winmail.dat\"\r\n"
            b"\r\n" + encoded +
            b"--" + b + b"--\r\n")


def wrap_encoded(data, kind):
    """A single-part message whose body is `data`: base64 with the matching
    transfer encoding, uuencoded text as a plain text body (torvane takes
    uuencoded files out of the message's own text body)."""
    if kind == "b64":
        head = (b"Content-Type: application/octet-stream\r\n"
                b"Content-Transfer-Encoding: base64\r\n")
    else:
        head = b"Content-Type: text/plain; charset=us-ascii\r\n"
    return (b"From: corpus@torvane.test\r\nSubject: encoded data\r\n"
            b"MIME-Version: 1.0\r\n" + head + b"\r\n" + data)


def load(item):
    """The stored message for an item (CR LF line ends)."""
    with open(item.path, "rb") as f:
        data = f.read()
    if item.kind == "mbox":
        data = split_mbox(data)[item.index]
    elif item.kind == "tnef":
        return wrap_tnef(data, os.path.basename(item.path))
    elif item.kind in ("b64", "uu"):
        data = wrap_encoded(data, item.kind)
    return to_crlf(data)


# --- running torvane-dump ------------------------------------------------------

class DumpRun(NamedTuple):
    returncode: int
    stdout: bytes
    stderr: str


def run_dump(dump, message_path, part_dir, timeout=120):
    completed = subprocess.run([dump, message_path, part_dir],
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=timeout, check=False)
    return DumpRun(completed.returncode, completed.stdout,
                   completed.stderr.decode("utf-8", "replace"))


def sanitizer_report(stderr):
    """The first sanitizer line in stderr, or None."""
    for line in stderr.splitlines():
        if any(mark in line for mark in SANITIZER_MARKS):
            return line
    return None


# --- reading the document --------------------------------------------------------

class Node:
    """One element of the printed document: name, attributes, children in
    the order printed, text bytes (None when the element has none)."""

    def __init__(self, name, attrs):
        self.name = name
        self.attrs = attrs
        self.children = []
        self.text = None

    def all(self, name):
        return [c for c in self.children if c.name == name]

    def first(self, name):
        for c in self.children:
            if c.name == name:
                return c
        return None

    def path(self, *names):
        node = self
        for name in names:
            node = node.first(name) if node is not None else None
        return node

    def count(self):
        return 1 + sum(c.count() for c in self.children)


class LayoutError(Exception):
    pass


_START = re.compile(rb'^<([A-Za-z0-9_.-]+)((?: [A-Za-z0-9_.-]+="[A-Za-z0-9_.-]*")*)( />|>)$')
_ATTR = re.compile(rb' ([A-Za-z0-9_.-]+)="([A-Za-z0-9_.-]*)"')


def read_document(xml_bytes):
    """Reads the writer's layout back into Nodes, byte-exact: two spaces of
    indent per level, start tag on its own line, children, then the text
    (plain on one line, or a CDATA section on three), then the end tag.
    Works also where the text makes the XML not well-formed (raw header
    bytes). Raises LayoutError when the text does not have that layout."""
    lines = xml_bytes.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    if not lines or lines[0] != b'<?xml version="1.0" encoding="UTF-8"?>':
        raise LayoutError("no XML declaration line")
    position = [1]

    def line_at(depth):
        if position[0] >= len(lines):
            raise LayoutError("document ends early")
        line = lines[position[0]]
        indent = b"  " * depth
        if not line.startswith(indent):
            raise LayoutError(f"line {position[0] + 1}: indent below {depth}")
        return line[len(indent):]

    def element(depth):
        line = line_at(depth)
        match = _START.match(line)
        if not match:
            raise LayoutError(f"line {position[0] + 1}: no start tag: {line[:80]!r}")
        node = Node(match.group(1).decode(),
                    [(a.decode(), v.decode())
                     for a, v in _ATTR.findall(match.group(2))])
        position[0] += 1
        if match.group(3) == b" />":
            return node
        end = b"</" + match.group(1) + b">"
        while True:
            line = line_at(depth)
            if line == end:
                position[0] += 1
                return node
            inner = line[2:] if line.startswith(b"  ") else None
            if inner is None:
                raise LayoutError(f"line {position[0] + 1}: bad indent")
            if inner.startswith(b"<![CDATA[") and inner == b"<![CDATA[":
                position[0] += 1
                text = line_at(depth + 2)
                position[0] += 1
                if line_at(depth + 1) != b"]]>":
                    raise LayoutError(f"line {position[0] + 1}: CDATA not closed")
                position[0] += 1
                node.text = text
            elif inner.startswith(b"<") and node.text is None:
                node.children.append(element(depth + 1))
            else:
                node.text = inner
                position[0] += 1

    root = element(0)
    if position[0] != len(lines):
        raise LayoutError(f"text after the document element (line {position[0] + 1})")
    return root


def expat_error(xml_bytes):
    """None when expat accepts the document, else its error text."""
    parser = xml.parsers.expat.ParserCreate()
    try:
        parser.Parse(xml_bytes, True)
    except xml.parsers.expat.ExpatError as error:
        return str(error)
    return None


_XML_CHAR = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def unrepresentable(node):
    """Why the texts under node cannot be carried by well-formed XML, as a
    set of reasons: "8bit" (bytes that are not UTF-8), "control" (C0 control
    bytes XML forbids), "cdata-end" (a text holding "]]>"). The writer
    passes header bytes through unconverted, so such messages make a
    document that expat rejects."""
    reasons = set()
    stack = [node]
    while stack:
        current = stack.pop()
        stack.extend(current.children)
        text = current.text
        if text is None:
            continue
        try:
            decoded = text.decode("utf-8")
        except UnicodeDecodeError:
            reasons.add("8bit")
            decoded = text.decode("utf-8", "replace")
        if _XML_CHAR.search(decoded):
            reasons.add("control")
        if b"]]>" in text:
            reasons.add("cdata-end")
    return reasons


# --- the independent decoder ---------------------------------------------------

# Python's feed parser drops the line ending before a delimiter line (RFC
# 2046: it belongs to the delimiter). torvane keeps the body lines as they
# stand, that last line ending included. The oracle parses with the parser's
# end-of-line pattern replaced by one that never matches, so that its raw
# payloads hold exactly the lines between the delimiter lines; nothing else
# in the parser changes (the pattern is used only for that trimming and for
# the unix From_ line, which is no body).
_NEVER = re.compile(r"(?!)")


class _UnfoldingCompat32(email.policy.Compat32):
    """compat32 (lenient: it takes the unquoted boundaries of real mail that
    the default policy's strict parser rejects), with header fields unfolded
    as RFC 5322 says (the CR LF before folding white space removed); plain
    compat32 keeps it, so that a folded boundary parameter would hold a CR LF
    and match no delimiter line."""

    def header_source_parse(self, sourcelines):
        name, value = super().header_source_parse(sourcelines)
        return name, re.sub(r"\r?\n(?=[ \t])", "", value)


ORACLE_POLICY = _UnfoldingCompat32()
_oracle_lock = threading.Lock()


def oracle_parse(data):
    """Python's email parse (compat32) of the stored message bytes, keeping
    the line ending before each delimiter line."""
    with _oracle_lock:
        saved = email.feedparser.NLCRE_eol
        email.feedparser.NLCRE_eol = _NEVER
        try:
            return email.message_from_bytes(data, policy=ORACLE_POLICY)
        finally:
            email.feedparser.NLCRE_eol = saved


def raw_payload(message):
    """The leaf's body bytes as the parser holds them."""
    # get_payload() would decode 8-bit bytes by the charset; the stored
    # string holds them as surrogate escapes of the original bytes.
    payload = message._payload
    if isinstance(payload, bytes):
        return payload
    return payload.encode("ascii", "surrogateescape")


def decode_base64(raw):
    """What email's get_payload(decode=True) does for base64."""
    return decode_b(b"".join(raw.splitlines()))[0]


def decode_qp(raw):
    """What email's get_payload(decode=True) does for quoted-printable."""
    return quopri.decodestring(raw)


def decode_uu_payload(message):
    """The uuencoded file in a part's body as the uu module decodes it (the
    email package's own uuencode path, minus its fallback to the undecoded
    text when there is no begin line); None when there is no file."""
    found = uu_files(raw_payload(message))
    return found[0].data if found else None


class UuFile(NamedTuple):
    name: bytes
    data: bytes
    start: int  # offset of the begin line in the body
    end: int    # offset after the end line (or the end of the body)


def uu_files(raw):
    """The uuencoded files in a text body, found and decoded by the stdlib
    uu module (begin line: "begin", an octal mode and a name; up to the line
    "end")."""
    found = []
    lines = raw.splitlines(keepends=True)
    offset = 0
    n = 0
    while n < len(lines):
        line = lines[n]
        fields = line.split(b" ", 2)
        is_begin = False
        if line.startswith(b"begin") and len(fields) == 3 and fields[0] == b"begin":
            try:
                int(fields[1], 8)
                is_begin = True
            except ValueError:
                pass
        if not is_begin:
            offset += len(line)
            n += 1
            continue
        source = io.BytesIO(raw[offset:])
        out = io.BytesIO()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                uu.decode(source, out, quiet=True)
        except (uu.Error, binascii.Error):
            pass  # truncated or bad data: what was decoded before stays
        name = fields[2].rstrip(b"\r\n")
        end = offset + source.tell()
        found.append(UuFile(name, out.getvalue(), offset, end))
        # continue after the consumed span
        consumed = 0
        while n < len(lines) and offset + consumed < end:
            consumed += len(lines[n])
            n += 1
        offset += consumed
    return found


# --- the TNEF oracle ----------------------------------------------------------------

def tnef_extract(data, work_dir, shipped_dir=None):
    """Debian's tnef program run on the stream: {file name: bytes} of what it
    extracts (attachments only), or None when it is not installed. When tnef
    fails part-way (it aborts on some damaged streams), the files shipped
    beside the corpus file as that project's expected output (shipped_dir)
    that tnef did not write are added."""
    tnef = shutil.which("tnef")
    if tnef is None:
        return None
    os.makedirs(work_dir, exist_ok=True)
    stream = os.path.join(work_dir, "stream.tnef")
    out = os.path.join(work_dir, "out")
    os.mkdir(out)
    with open(stream, "wb") as f:
        f.write(data)
    # --ignore-checksum: torvane does not verify checksums either.
    status = subprocess.run(
        [tnef, "-C", out, "--overwrite", "--ignore-checksum", "-f", stream],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
        timeout=60).returncode
    if status != 0 and shipped_dir and os.path.isdir(shipped_dir):
        for name in os.listdir(shipped_dir):
            if not os.path.exists(os.path.join(out, name)):
                shutil.copyfile(os.path.join(shipped_dir, name), os.path.join(out, name))
    result = {}
    for directory, _, names in os.walk(out):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                result[os.path.relpath(path, out)] = f.read()
    return result


# --- the comparison -------------------------------------------------------------

class Finding(NamedTuple):
    part: str   # where: "1", "1.2", "1.2/tnef", "uu:name"...
    what: str   # short class of the difference
    detail: str


def _clean_attr(text):
    """The writer's cleaning of an attribute value (letters, digits, _ . -,
    an underscore in front unless it starts with a letter or underscore)."""
    kept = re.sub(rb"[^A-Za-z0-9_.-]", b"", text)
    prefix = b"" if text[:1].isalpha() and text[:1].isascii() or text[:1] == b"_" else b"_"
    return (prefix + kept).decode()


def _short(data, limit=60):
    if len(data) <= limit:
        return repr(data)
    return f"{data[:limit]!r}... ({len(data)} bytes)"


def _describe_diff(got, want):
    common = 0
    for a, b in zip(got, want):
        if a != b:
            break
        common += 1
    return (f"got {len(got)} bytes, want {len(want)}; first difference at "
            f"{common}: got {_short(got[common:common + 40])}, "
            f"want {_short(want[common:common + 40])}")


class Checker:
    """Compares one printed document with the oracle's parse.

    part_dir: where the part files are; work_dir: scratch space for the
    TNEF oracle. After check(): self.findings (differences from the
    oracle), self.problems (faults whatever the oracle says: a missing or
    oversized part file, a stray file), self.compared (leaf bodies that
    were compared equal)."""

    def __init__(self, part_dir, work_dir, tnef_oracle=True):
        self.part_dir = part_dir
        self.work_dir = work_dir
        self.tnef_oracle = tnef_oracle
        self.findings: List[Finding] = []
        self.problems: List[str] = []
        self.compared = 0
        self.listed = []
        self.tnef_shipped = None  # expected output shipped beside a TNEF file
        self.bodies = {}  # part path -> bytes of each leaf body
        self.compared_shipped = 0  # leaf bodies equal to a shipped decoded file

    # -- part files --

    def body(self, file_node, slack=0, one_line_ok=False):
        """The concatenated part files of a `file` element; checks that each
        exists and keeps to the part-file limit (+ slack)."""
        chunks = []
        names = file_node.all("tempname")
        if not names:
            self.problems.append("a file element without tempname")
        for tempname in names:
            path = tempname.text.decode("utf-8", "surrogateescape") if tempname.text else ""
            self.listed.append(os.path.abspath(path))
            if not os.path.isfile(path):
                self.problems.append(f"part file {path} does not exist")
                continue
            with open(path, "rb") as f:
                data = f.read()
            if len(data) > PART_LIMIT + slack:
                single_line = one_line_ok and b"\r\n" not in data[:-2]
                if not single_line:
                    self.problems.append(
                        f"part file {os.path.basename(path)} holds {len(data)} bytes,"
                        f" over the limit {PART_LIMIT}")
            chunks.append(data)
        return b"".join(chunks)

    def collect(self, nodes):
        """Checks the part files of every `file` below nodes that the
        comparison does not reach (after a structural difference)."""
        for node in nodes:
            for file_node in node.all("file"):
                self.body(file_node, slack=max(UU_SLACK, TNEF_SLACK), one_line_ok=True)
            self.collect(node.all("sub"))

    def stray_files(self):
        """Part files on disk that the document does not list."""
        listed = set(self.listed)
        return sorted(name for name in os.listdir(self.part_dir)
                      if os.path.abspath(os.path.join(self.part_dir, name)) not in listed)

    # -- the walk --

    def check(self, document, message):
        self.node(document, message, "1", top=True)
        for name in self.stray_files():
            self.problems.append(f"part file {name} is not listed in the document")

    def differ(self, part, what, detail):
        self.findings.append(Finding(part, what, detail))

    def node(self, node, message, part, top=False):
        headers = node.first("headers")
        content_type = headers.first("content-type") if headers is not None else None
        case = dict(content_type.attrs).get("case") if content_type is not None else None
        files = node.all("file")
        subs = node.all("sub")
        if case == "a" and content_type.first("boundary") is not None:
            self.multipart(node, message, part, subs, files)
        elif case == "g":
            self.tnef(node, message, part, subs, files)
        elif case == "a":
            # no boundary parameter: torvane leaves the body unread
            if files or subs:
                self.problems.append(f"{part}: multipart without boundary has a body")
            self.differ(part, "multipart-without-boundary",
                        "torvane stores no body; the oracle keeps it as text")
        else:
            self.leaf(node, message, part, subs, files, top)

    def multipart(self, node, message, part, subs, files):
        if files:
            self.problems.append(f"{part}: a multipart node with a file element")
        if not isinstance(message.get_payload(), list):
            if not subs and raw_payload(message) == b"":
                return  # no body at all: neither side stores anything
            self.differ(part, "structure",
                        f"torvane splits a multipart; the oracle sees "
                        f"{message.get_content_type()} with "
                        f"{len(raw_payload(message))} body bytes")
            self.collect(subs)
            return
        wanted = message.get_payload()
        parts = []  # (part sub, uu subs after it)
        loose_uu = []
        for sub in subs:
            if sub.first("headers") is not None:
                parts.append((sub, []))
            elif parts:
                parts[-1][1].append(sub)
            else:
                loose_uu.append(sub)
        if loose_uu:
            self.differ(part, "uu-in-preamble",
                        f"{len(loose_uu)} uuencoded file(s) before the first part")
        if len(parts) != len(wanted):
            self.differ(part, "part-count",
                        f"torvane made {len(parts)} parts, the oracle {len(wanted)}")
            self.collect([sub for sub, _ in parts[len(wanted):]])
        self.collect(loose_uu)
        for n, ((sub, uu_subs), sub_message) in enumerate(zip(parts, wanted), 1):
            child = f"{part}.{n}"
            self.node(sub, sub_message, child)
            if uu_subs or cte_case_of(sub) == "e":
                self.uu_beside(child, sub, sub_message, uu_subs)

    def uu_beside(self, part, sub, message, uu_subs):
        """uuencoded files that the multipart loop found in a part's lines
        (a part with transfer encoding uuencode): compared with the email
        package's own uudecoding of that part."""
        cte_case = cte_case_of(sub)
        if cte_case == "e" and not uu_subs:
            want = decode_uu_payload(message)
            if want:
                self.differ(part, "uu-count",
                            f"no uuencoded file found; the oracle decodes {len(want)} bytes")
            return
        if cte_case != "e" or len(uu_subs) != 1:
            self.differ(part, "uu-in-part-lines",
                        f"{len(uu_subs)} uuencoded file(s) after a part with "
                        f"transfer-encoding case {cte_case}")
            for uu_sub in uu_subs:
                for file_node in uu_sub.all("file"):
                    self.body(file_node, slack=UU_SLACK)
            return
        got = self.body(uu_sub_file(uu_subs[0]), slack=UU_SLACK)
        want = decode_uu_payload(message)
        if want is None or got != want:
            self.differ(part + "/uu", "uu-content",
                        _describe_diff(got, want or b""))
        else:
            self.compared += 1

    def leaf(self, node, message, part, subs, files, top):
        if len(files) != 1:
            self.problems.append(f"{part}: a leaf with {len(files)} file elements")
            return
        headers = node.first("headers")
        cte = headers.first("content-transfer-encoding")
        cte_case = dict(cte.attrs).get("case") if cte is not None else None
        got = self.body(files[0], one_line_ok=cte_case not in ("a", "d"))
        self.bodies[part] = got
        payload = message.get_payload()
        if isinstance(payload, list) and message.get_content_maintype() == "message":
            self.attached(part, got, message, cte_case)
            self.collect(subs)
            return
        if isinstance(payload, list):
            self.differ(part, "structure",
                        f"torvane stores a leaf of {len(got)} bytes; the oracle "
                        f"parses {message.get_content_type()} into "
                        f"{len(payload)} part(s)")
            self.collect(subs)
            return
        raw = raw_payload(message)
        uu_subs = [s for s in subs if s.first("headers") is None]
        if top and cte_case not in ("a", "d", "e"):
            found = uu_files(raw)
            if found or uu_subs:
                self.uu_in_text(part, uu_subs, found)
                kept = []
                last = 0
                for uu_file in found:
                    kept.append(raw[last:uu_file.start])
                    last = uu_file.end
                kept.append(raw[last:])
                raw = b"".join(kept)
        elif uu_subs:
            self.differ(part, "uu-unexpected",
                        f"{len(uu_subs)} uuencoded file(s) in a body of "
                        f"transfer-encoding case {cte_case}")
        if cte_case == "e":
            # The part's own file stays empty; inside a multipart the loop
            # decodes the lines (checked by uu_beside), at the top level
            # nothing does.
            if got != b"":
                self.problems.append(f"{part}: a uuencode leaf whose part file is not empty")
            if top:
                self.differ(part, "uuencode-leaf-top",
                            "a top-level body with transfer encoding uuencode is "
                            "stored empty; the oracle decodes it")
            return
        if cte_case == "a":
            want, kind = decode_base64(raw), "base64"
        elif cte_case == "d":
            want, kind = decode_qp(raw), "quoted-printable"
        else:
            want, kind = raw, "text"
        if got == want:
            self.compared += 1
        else:
            self.differ(part, f"{kind}-content", _describe_diff(got, want))

    def uu_in_text(self, part, uu_subs, found):
        if len(uu_subs) != len(found):
            self.differ(part, "uu-count",
                        f"torvane found {len(uu_subs)} uuencoded file(s), the uu "
                        f"module {len(found)}")
        for uu_sub, uu_file in zip(uu_subs, found):
            file_node = uu_sub_file(uu_sub)
            got = self.body(file_node, slack=UU_SLACK)
            name = uu_sub.path("content-disposition", "filename")
            got_name = name.text if name is not None and name.text is not None else b""
            if got_name != uu_file.name:
                self.differ(part + "/uu", "uu-name",
                            f"got {got_name!r}, want {uu_file.name!r}")
            if got == uu_file.data:
                self.compared += 1
            else:
                self.differ(part + "/uu:" + uu_file.name.decode("latin-1"),
                            "uu-content", _describe_diff(got, uu_file.data))
        for uu_sub in uu_subs[len(found):]:
            self.body(uu_sub_file(uu_sub), slack=UU_SLACK)

    def attached(self, part, got, message, cte_case):
        """An attached message (message/*) is stored by torvane as text. The
        oracle parsed it; it must parse torvane's part file, put under the
        part's own content type, into the same headers and bodies."""
        inner = message.get_payload()
        if cte_case in ("a", "d") and len(inner) == 1 and not inner[0].keys() \
                and isinstance(inner[0].get_payload(), str):
            # An attached message sent base64 or quoted-printable (which the
            # MIME rules do not allow for message/*): torvane decodes it like
            # any leaf; the oracle, parsing the encoded lines as a message,
            # holds them whole as its body, so the same decoder applies.
            raw = raw_payload(inner[0])
            want = decode_base64(raw) if cte_case == "a" else decode_qp(raw)
            if got == want:
                self.compared += 1
            else:
                self.differ(part, "attached-encoded", _describe_diff(got, want))
            return
        content_type = message.get("content-type", message.get_content_type())
        wrapped = (b"Content-Type: " + str(content_type).encode("ascii", "surrogateescape")
                   + b"\r\n\r\n" + got)
        again = oracle_parse(wrapped)
        problem = same_message(again.get_payload(), message.get_payload())
        if problem is None:
            self.compared += 1
        else:
            self.differ(part, "attached-message", problem)

    def tnef(self, node, message, part, subs, files):
        if files:
            self.problems.append(f"{part}: a TNEF part with a file element")
        if len(subs) != 1:
            self.problems.append(f"{part}: a TNEF part with {len(subs)} sub elements")
            return
        tnef_sub = subs[0]
        got_files = []
        for file_node in tnef_sub.all("file"):
            got_files.append((dict(file_node.attrs).get("name"),
                              self.body(file_node, slack=TNEF_SLACK)))
        titles = [c.path("filename").text or b"" for c in tnef_sub.all("content-disposition")]
        if isinstance(message.get_payload(), list):
            self.differ(part, "structure", "the oracle sees a multipart")
            return
        raw = raw_payload(message)
        stream = decode_base64(raw)
        if not self.tnef_oracle:
            return
        want = tnef_extract(stream, os.path.join(self.work_dir, f"tnef-{part}"),
                            self.tnef_shipped)
        if want is None:
            self.differ(part, "tnef-oracle-missing", "the tnef program is not installed")
            return
        self.tnef_result = (got_files, titles, want)
        compare_tnef(self, part, got_files, titles, want)


def compare_tnef(checker, part, got_files, titles, want):
    """torvane's attachments against tnef's: the same bytes under the same
    names. Every difference becomes a finding."""
    unmatched = dict(want)
    for n, (attr_name, data) in enumerate(got_files):
        title = titles[n] if n < len(titles) else None
        name = title.decode("latin-1") if title is not None else None
        if name is not None and name in unmatched and unmatched[name] == data:
            del unmatched[name]
            checker.compared += 1
            continue
        same_bytes = [k for k, v in unmatched.items() if v == data]
        if same_bytes:
            del unmatched[same_bytes[0]]
            checker.compared += 1
            checker.differ(f"{part}/tnef", "tnef-name",
                           f"torvane names {name!r}, tnef {same_bytes[0]!r}")
        elif png_intact(data):
            checker.differ(f"{part}/tnef", "tnef-extra-intact",
                           f"torvane attachment {name!r} ({len(data)} bytes) has no "
                           f"equal in tnef's output; it is a PNG image whose "
                           f"chunk checksums all hold")
        else:
            checker.differ(f"{part}/tnef", "tnef-extra",
                           f"torvane attachment {name!r} ({len(data)} bytes) has "
                           f"no equal in tnef's output")
    for name, data in sorted(unmatched.items()):
        checker.differ(f"{part}/tnef", "tnef-missing",
                       f"tnef extracts {name!r} ({len(data)} bytes), torvane not")


def cte_case_of(sub):
    """The transfer-encoding case code of a part node (None without one)."""
    cte = sub.path("headers", "content-transfer-encoding")
    return dict(cte.attrs).get("case") if cte is not None else None


def png_intact(data):
    """True when data is a whole PNG image: the signature, then chunks whose
    CRC-32 checksums hold, up to the IEND chunk at the very end."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    position = 8
    while position + 12 <= len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind = data[position + 4:position + 8]
        end = position + 12 + length
        if end > len(data):
            return False
        body = data[position + 4:position + 8 + length]
        if binascii.crc32(body) != int.from_bytes(data[end - 4:end], "big"):
            return False
        if kind == b"IEND":
            return end == len(data)
        position = end
    return False


def uu_sub_file(sub):
    files = sub.all("file")
    return files[0] if files else Node("file", [])


def same_message(got, want, where="attached"):
    """None when two parsed messages (or payload lists) have the same header
    fields and the same decoded bodies, else what differs."""
    if isinstance(want, list) or isinstance(got, list):
        if not (isinstance(want, list) and isinstance(got, list)):
            return f"{where}: one side is a list"
        if len(got) != len(want):
            return f"{where}: {len(got)} parts, want {len(want)}"
        for n, (a, b) in enumerate(zip(got, want), 1):
            problem = same_message(a, b, f"{where}.{n}")
            if problem:
                return problem
        return None
    if got.items() != want.items():
        return f"{where}: header fields differ"
    a, b = got.get_payload(), want.get_payload()
    if isinstance(a, list) or isinstance(b, list):
        return same_message(a, b, where)
    if raw_payload(got) != raw_payload(want):
        return f"{where}: body " + _describe_diff(raw_payload(got), raw_payload(want))
    return None


class Outcome(NamedTuple):
    item: Item
    returncode: int
    sanitizer: Optional[str]
    layout_error: Optional[str]
    expat_error: Optional[str]
    unrepresentable: frozenset
    findings: tuple
    problems: tuple
    compared: int
    second_oracle: Optional[str]  # None: equal or not applicable; else why not
    stderr: str


def check_item(dump, item, scratch, tnef_oracle=True, tamper=None, data=None):
    """Runs one corpus item through torvane-dump and the oracles. data: the
    stored message to use instead of load(item); tamper(part_dir): called
    between the run and the checks (the harness's own tests use it to spoil
    part files and see the checks fail)."""
    base = tempfile.mkdtemp(prefix="item-", dir=scratch)
    try:
        message_path = os.path.join(base, "torvmail_corpus")
        part_dir = os.path.join(base, "parts")
        os.mkdir(part_dir)
        if data is None:
            data = load(item)
        with open(message_path, "wb") as f:
            f.write(data)
        run = run_dump(dump, message_path, part_dir)
        if tamper is not None:
            tamper(part_dir)
        sanitizer = sanitizer_report(run.stderr)
        empty = Outcome(item, run.returncode, sanitizer, None, None, frozenset(),
                        (), (), 0, None, run.stderr)
        if run.returncode != 0:
            return empty
        try:
            document = read_document(run.stdout)
        except LayoutError as error:
            return empty._replace(layout_error=str(error))
        checker = Checker(part_dir, os.path.join(base, "work"), tnef_oracle)
        if item.kind == "tnef":
            checker.tnef_shipped = os.path.splitext(item.path)[0]
        checker.check(document, oracle_parse(data))
        second = second_oracle(item, document, checker)
        return Outcome(item, run.returncode, sanitizer, None,
                       expat_error(run.stdout),
                       frozenset(unrepresentable(document)),
                       tuple(checker.findings), tuple(checker.problems),
                       checker.compared, second, run.stderr)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def shipped_parts(item):
    """The decoded parts shipped with a mime4j/MIME-tools test message:
    {part path: file}, NAME_decoded_1_2_1.bin standing for part "1.2.1"."""
    directory = os.path.join(os.path.dirname(item.path), "expected-decoded")
    if item.kind != "message" or not os.path.isdir(directory):
        return {}
    stem = os.path.splitext(os.path.basename(item.path))[0] + "_decoded_"
    found = {}
    for name in sorted(os.listdir(directory)):
        if name.startswith(stem):
            numbers = os.path.splitext(name[len(stem):])[0]
            if re.fullmatch(r"[0-9]+(_[0-9]+)*", numbers):
                found[numbers.replace("_", ".")] = os.path.join(directory, name)
    return found


def compare_shipped_parts(item, checker):
    """Each shipped decoded part that torvane stores as a leaf body must
    equal it. The shipped texts drop the line ending before the delimiter
    line (torvane keeps it) and were decoded from the message with its own
    line ends (torvane's stored message has CR LF): a .txt part is compared
    with both sides in CR LF form (the intake conversion), with one CR LF
    more allowed at the end of a part inside a multipart. Parts
    torvane does not store as a leaf (inside an attached message, uuencoded
    files inside text) are not compared."""
    problems = []
    for part, path in shipped_parts(item).items():
        if part not in checker.bodies:
            continue
        with open(path, "rb") as f:
            want = f.read()
        got = checker.bodies[part]
        if path.endswith(".txt"):
            got, want = to_crlf(got), to_crlf(want)
            if got == want or ("." in part and got == want + b"\r\n"):
                checker.compared_shipped += 1
                continue
        elif got == want:
            checker.compared_shipped += 1
            continue
        problems.append(f"{os.path.basename(path)}: {_describe_diff(got, want)}")
    return "; ".join(problems) or None


def second_oracle(item, document, checker):
    """The decoded files shipped beside an item, compared with the bodies
    torvane made of it (uu: the uuencoded file; else the message's body;
    mime4j/MIME-tools messages: their decoded parts)."""
    if item.expected is None:
        return compare_shipped_parts(item, checker)
    with open(item.expected, "rb") as f:
        want = f.read()
    if item.kind == "uu":
        subs = document.all("sub")
        if len(subs) != 1:
            return f"{len(subs)} uuencoded files, want 1"
        got = read_parts(uu_sub_file(subs[0]))
    else:
        files = document.all("file")
        if len(files) != 1:
            return f"{len(files)} bodies, want 1"
        got = read_parts(files[0])
    return None if got == want else _describe_diff(got, want)


def read_parts(file_node):
    chunks = []
    for tempname in file_node.all("tempname"):
        path = tempname.text.decode("utf-8", "surrogateescape")
        if os.path.isfile(path):
            with open(path, "rb") as f:
                chunks.append(f.read())
    return b"".join(chunks)
