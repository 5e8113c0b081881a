"""The real-world corpus for torvane's end-to-end check: finding the
messages, storing them as torvane would, running torvane-dump, reading back
the document it prints.

The corpus (../shared/corpus beside the project, TORVANE_CORPUS) holds
messages and TNEF files from the public test suites of other mail software.
Each item becomes the stored message torvane parses: the message itself, one
message of an mbox file, a TNEF file wrapped into a message as a base64
application/ms-tnef attachment, or bare base64 / uuencoded data wrapped into
a single-part message. Stored messages have CR LF line ends: every LF not
preceded by CR becomes CR LF, a bare CR stays (pipe intake does the same).

The comparison with the independent decoders is in corpus_check (the walk)
and corpus_oracle (the decoders).
"""

import base64
import os
import re
import subprocess
import xml.parsers.expat
from typing import NamedTuple, Optional


PART_LIMIT = 1048580  # a part file is continued in a new one past this size
# How far a part file may go past PART_LIMIT, by the decoder that wrote it:
# the uuencode decoder tests the size already written (one encoded line of
# at most 63 bytes more), the TNEF copier likewise (one read of 8192 bytes).
UU_SLACK = 63
TNEF_SLACK = 8192

SANITIZER_MARKS = ("runtime error", "ERROR: AddressSanitizer",
                   "ERROR: LeakSanitizer", "AddressSanitizer:",
                   "LeakSanitizer:", "UndefinedBehaviorSanitizer")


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
    "email-mime/mail-1": "email-mime/att-1.gif",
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
