"""The independent decoders of the corpus check: Python's email package for
the message structure and the base64 / quoted-printable / plain bodies, the
stdlib uu module for uuencoded files, Debian's tnef program for TNEF
attachments, and a PNG checksum walk for one attachment tnef cannot read.
None of them is torvane code or follows its rules; where the comparison has
to bridge a documented rule of torvane's, corpus_check says so.
"""

import binascii
import email
import email.feedparser
import email.policy
import io
import os
import quopri
import re
import shutil
import subprocess
import threading
import warnings
from email._encoded_words import decode_b
from typing import NamedTuple

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import uu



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
