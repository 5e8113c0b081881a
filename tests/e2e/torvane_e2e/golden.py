"""The golden set: messages whose documents, part files and log lines are
fixed, so a change meant to keep the parser's behaviour can prove it.

Three kinds of input, each made the same way every time:

- the fixture messages (``fixture_messages``): small messages written here,
  one or a few of each path of the parser (plain and nested multiparts,
  base64, quoted-printable, uuencode, TNEF, attached messages, encoded
  subjects, 8-bit and odd header bytes, cut and broken messages). They are
  committed under tests/e2e/fixtures/golden/ together with everything
  torvane-dump made of them: the document (plain and with --utf8), every
  part file in document order, the exit status and the log lines;
- the generated messages (``generated_messages``): seeded random messages
  and a few large ones that cross the part-file limit in every decoder;
  made again at test time, with only their digests committed;
- the corpus (../shared/corpus, when there): digests only, since the
  corpus itself is not part of the project.

In every record the part-file paths of the document become @PART1@,
@PART2@, ... (in the order they first occur), the message path @MESSAGE@,
and the log lines lose their time prefix, so the records do not depend on
the names mkstemp picked.

Run as a program (scripts/golden) it writes the fixtures and digest lists
with the torvane-dump it is given; see ``main``.
"""

import base64
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from typing import List, NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "golden")
PART_LIMIT = 1048580
MESSAGE_NAME = "torvmail_golden"

_STDERR_PREFIX = re.compile(
    rb"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\] ", re.MULTILINE)


def crlf(*lines, end=True):
    """Lines joined with CR LF (and one after the last unless end is False)."""
    text = b"\r\n".join(line.encode("latin-1") if isinstance(line, str) else line
                        for line in lines)
    return text + b"\r\n" if end else text


def b64_lines(data, width=76):
    text = base64.b64encode(data)
    return b"".join(text[i:i + width] + b"\r\n" for i in range(0, len(text), width))


def uu_lines(data):
    """uuencoded lines (backquote for zero), without begin and end lines."""
    out = []
    for i in range(0, len(data), 45):
        chunk = data[i:i + 45]
        line = bytes([32 + len(chunk)])
        padded = chunk + b"\0" * (-len(chunk) % 3)
        for j in range(0, len(padded), 3):
            a, b, c = padded[j:j + 3]
            for value in (a >> 2, ((a & 3) << 4) | (b >> 4),
                          ((b & 15) << 2) | (c >> 6), c & 63):
                line += bytes([value + 32 if value else 96])
        out.append(line)
    out.append(b"`")
    return b"".join(line + b"\r\n" for line in out)


def tnef_record(level, attribute, data):
    return (struct.pack("<BII", level, attribute, len(data)) + data
            + struct.pack("<H", sum(data) & 0xFFFF))


def tnef_stream(attachments, tail=b""):
    """A TNEF stream: a message-level record, then per attachment
    (title or None, data or None) the rendering, title and data records."""
    out = struct.pack("<IH", 0x223E9F78, 0x4D2)
    out += tnef_record(1, 0x00078008, b"IPM.Microsoft Mail.Note\0")
    for title, data in attachments:
        out += tnef_record(2, 0x00069002, b"\x01\x00" + b"\xff" * 12)
        if title is not None:
            out += tnef_record(2, 0x00018010, title + b"\0")
        if data is not None:
            out += tnef_record(2, 0x0006800F, data)
    return out + tail


def multipart(boundary, parts, preamble=b"", epilogue=b"", close=True,
              head=b""):
    """A multipart message: parts are (header lines, body bytes)."""
    out = head + crlf("MIME-Version: 1.0",
                      f'Content-Type: multipart/mixed; boundary="{boundary}"', "")
    out += preamble
    for headers, body in parts:
        out += crlf("--" + boundary, *headers, "") + body
    if close:
        out += crlf("--" + boundary + "--")
    return out + epilogue


def _bytes_pattern(count, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(count))


def fixture_messages():
    """(name, message bytes) of the committed golden set, in order."""
    binary = bytes(range(256)) * 3
    tnef_two = tnef_stream([(b"report.doc", b"first attachment\r\n" * 7),
                            (b"photo.bin", binary)])
    inner = crlf("From: inner@example.org", "Subject: attached inside",
                 "Content-Type: text/plain", "", "inner body", "-- ", "sig")
    long_line = "x" * 9000 + " end"
    m = []
    m.append(("empty", b""))
    m.append(("headers-only", crlf("From: a@example.org", "Subject: no body",
                                   end=False)))
    m.append(("headers-only-crlf", crlf("From: a@example.org", "Subject: nl")))
    m.append(("plain", crlf("From: Alice <alice@example.org>",
                            "To: bob@example.org", "Subject: Lunch",
                            "Content-Type: text/plain; charset=us-ascii", "",
                            "Hello Bob,", "", "lunch at noon?", "Alice")))
    m.append(("no-content-type", crlf("Subject: bare", "", "only text", "")))
    m.append(("folded-and-repeated", crlf(
        "Received: from a by b;", "\tMon, 1 Jan 2024 00:00:00 +0000",
        "Received: from c", "  by d", "   with e",
        "Subject: folded", " subject line", "X-Empty: ", "NoSeparator",
        "Name:value-without-blank", "Tab:\tafter tab", "Content-Type: text/plain",
        "", "body")))
    m.append(("header-bytes", crlf(
        b"From: J\xf6rg M\xfcller <j@example.org>",
        b"Subject: caf\xe9 cr\xe8me \xc3\xa9t\xc3\xa9",
        b"X-Ctrl: bell\x07 esc\x1b nul\x00 del\x7f",
        b"X We<ird>&Name: spaces and <>& in the name",
        b"X-\xc3\xa9t\xc3\xa9: utf-8 name",
        b"X-Cdata: ends ]]> here <b>&amp;</b>",
        b"Content-Type: text/plain; charset=iso-8859-1", b"",
        b"8-bit body \xe9\xe8\xe0 and utf-8 \xe2\x82\xac", b"")))
    subjects = [
        "=?utf-8?B?SGVsbG8gV29ybGQ=?=",
        "=?ISO-8859-1?Q?Caf=E9_cr=E8me?=",
        "Re: =?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=",
        "=?x?Q?ab=3D?= tail =?x?q?a_b?=z",
        "=?x?Z?abc?= d",
        "=?x?Q?a=G1?= nul",
        "=? no end",
        "x =?x?Q?a",
        "=?utf-8?Q?=E2=82=AC_100?=\tand\ttabs",
        "=?windows-1252?B?k2N1cmx5IHF1b3Rlc5Q=?=",
        "=?utf-8?b?5pel5pys6Kqe?= =?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=",
    ]
    for n, subject in enumerate(subjects):
        m.append((f"subject-{n:02d}", crlf("From: s@example.org",
                                            "Subject: " + subject,
                                            "Content-Type: text/plain", "", "x")))
    m.append(("subject-folded-encoded", crlf(
        "Subject: =?utf-8?Q?first_part_?=", " =?utf-8?Q?second_part?=",
        "Subject: =?utf-8?B?c2Vjb25kIHN1YmplY3Q=?=", "", "two subjects")))
    m.append(("worked-example", multipart("XYZ", [
        (["Content-Type: text/plain; charset=us-ascii"], crlf("Hello")),
        (["Content-Type: application/octet-stream; name=a.pdf",
          "Content-Transfer-Encoding: base64",
          "Content-Disposition: attachment; filename=a.pdf"], b64_lines(binary))],
        preamble=crlf("preamble"), head=crlf("Subject: Report"))))
    m.append(("alternative-qp", multipart("alt-1", [
        (["Content-Type: text/plain; charset=iso-8859-1",
          "Content-Transfer-Encoding: quoted-printable"],
         crlf("caf=E9 soft=", "break =3D equals, lower =e9, bad =ZZ =4", "trailing  ",
              "tab\t", "=")),
        (["Content-Type: text/html; charset=utf-8",
          "Content-Transfer-Encoding: Quoted-Printable"],
         crlf("<p>=E2=82=AC 5</p>=", "<p>x</p>"))])))
    nested = multipart("outer", [
        (["Content-Type: multipart/alternative; boundary=middle"],
         crlf("--middle", "Content-Type: text/plain", "", "plain alt",
              "--middle",
              'Content-Type: multipart/related; boundary="inner b"', "",
              "--inner b", "Content-Type: text/html", "", "<img src=cid:1>",
              "--inner b", "Content-Type: image/png; name=\"dot.png\"",
              "Content-Transfer-Encoding: base64", "Content-ID: <1>", "")
         + b64_lines(b"\x89PNG\r\n\x1a\n" + bytes(40))
         + crlf("--inner b--", "inner epilogue", "--middle--", "middle epilogue")),
        (["Content-Type: application/pdf",
          "Content-Disposition: inline; filename=\"doc.pdf\"; size=12",
          "Content-Transfer-Encoding: BASE64"], b64_lines(b"%PDF-1.4 tiny"))],
        epilogue=crlf("outer epilogue"))
    m.append(("nested", nested))
    m.append(("base64-junk", crlf(
        "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
        "", "SGVs bG8g!!V29y", "bGQ=", "", "  QUJD", "RA==QUJD", "QUJDRA")))
    m.append(("base64-one-line", crlf(
        "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
        "")
        + base64.b64encode(_bytes_pattern(20000, 1)) + b"\r\n"))
    m.append(("base64-cut", crlf(
        "Content-Type: image/gif", "Content-Transfer-Encoding: base64", "")
        + b64_lines(_bytes_pattern(500, 2))[:-7]))
    m.append(("uu-in-body", crlf(
        "Subject: files", "Content-Type: text/plain", "", "text before",
        "begin 644 cat.txt")
        + uu_lines(b"Cat") + crlf("end", "between", "begin 0644 my photo.jpg")
        + uu_lines(binary) + crlf("end", "begin 999 rejected", "begin 644 ",
                                  "beginning 5 apples", "#0V%T", "end", "after")))
    m.append(("uu-bad-char", crlf(
        "Content-Type: text/plain", "", "begin 644 broken.bin")
        + uu_lines(b"A" * 100)[:30] + crlf("Mabc lower case ends it", "tail")))
    m.append(("uu-no-end", crlf("Content-Type: text/plain", "", "begin 600 open.bin")
              + uu_lines(b"no end line at all")))
    m.append(("uu-in-multipart", multipart("uub", [
        (["Content-Type: text/plain"], crlf("part text", "begin 644 inpart.txt")
         + uu_lines(b"inside a part") + crlf("end")),
        (["Content-Type: application/octet-stream",
          "Content-Transfer-Encoding: x-uuencode"],
         crlf("begin 644 enc.bin") + uu_lines(binary[:100]) + crlf("end"))],
        preamble=crlf("begin 644 preamble.txt") + uu_lines(b"in the preamble")
        + crlf("end"))))
    m.append(("uu-runs-into-delimiter", multipart("d1", [
        (["Content-Type: application/octet-stream",
          "Content-Transfer-Encoding: uuencode"],
         crlf("begin 644 cut.bin") + uu_lines(b"runs into the next delimiter")[:-3]),
        (["Content-Type: text/plain"], crlf("next part"))])))
    m.append(("tnef", multipart("tn", [
        (["Content-Type: text/plain"], crlf("see attachments")),
        (['Content-Type: application/ms-tnef; name="winmail.dat"',
          "Content-Transfer-Encoding: base64",
          'Content-Disposition: attachment; filename="winmail.dat"'],
         b64_lines(tnef_two))])))
    m.append(("tnef-odd", multipart("tn", [
        (["Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64"],
         b64_lines(tnef_stream([(None, b"untitled"), (b"empty.obj", None)],
                               tail=tnef_record(3, 0x00018010, b"stop\0")
                               + tnef_record(2, 0x00069002, b"")))),
        (["Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64"],
         b64_lines(b"not a tnef stream")),
        (["Content-Type: application/vnd.ms-tnef", "Content-Transfer-Encoding: base64"],
         b64_lines(tnef_two[:40])),
        (["Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64"],
         b64_lines(tnef_two[:-30])),
        (["Content-Type: application/ms-tnef"], crlf("plain text tnef"))])))
    m.append(("tnef-single", crlf(
        "Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64", "")
        + b64_lines(tnef_stream([(b"a.txt", b"alpha"),
                                 (b"huge-length", None)])
                    + struct.pack("<BII", 2, 0x0006800F, 0xFFFFFFFF) + b"short")))
    m.append(("attached-message", multipart("rfc", [
        (["Content-Type: text/plain"], crlf("forwarded:")),
        (["Content-Type: message/rfc822",
          "Content-Disposition: attachment; filename=fwd.eml"], inner)])))
    m.append(("cut-multipart", multipart("cut", [
        (["Content-Type: text/plain"], crlf("first")),
        (["Content-Type: text/plain; name=second.txt"], b"no closing delimiter")],
        close=False)))
    m.append(("cut-in-header", crlf("From: a@example.org", "Subject: cut", end=False)
              + b"\r\nContent-Ty"))
    m.append(("no-delimiter", crlf(
        "Content-Type: multipart/mixed; boundary=none", "", "text without",
        "--other", "any delimiter")))
    m.append(("boundaries", crlf(
        'Content-Type: multipart/mixed; boundary="a"', "", "--a",
        "Content-Type: text/plain", "", "prefix boundary", "--ab",
        "--a trailing text", "Content-Type: text/plain", "", "second",
        "--a", "--a", "Content-Type: text/plain", "", "after double",
        "--a--junk", "epilogue")))
    m.append(("case-codes", multipart("cc", [
        (["Content-Type: text/enriched"], crlf("enriched")),
        (["Content-Type: image/png; name=i.png"], crlf("not decoded")),
        (["Content-Type: application/x-thing", "Content-Transfer-Encoding: 7bit"],
         crlf("seven")),
        (["Content-Type: text/plain", "Content-Transfer-Encoding: 8bit"],
         crlf("eight \xe9")),
        (["Content-Type: text/plain", "Content-Transfer-Encoding: binary"],
         crlf("binary")),
        (["Content-Type: TEXT/HTML; CHARSET=UTF-8",
          "Content-Disposition: form-data; name=x; filename=\"f;1.txt\""],
         crlf("<b>upper</b>")),
        (["Content-Type: text/plain; multipart/ in a parameter"], crlf("odd")),
        (["Content-Type: text/plain", "Content-Type: text/html",
          "Content-Transfer-Encoding: base64",
          "Content-Transfer-Encoding: quoted-printable"], b64_lines(b"first wins")),
        ([], crlf("no header at all")),
        (["Content-Disposition: ATTACHMENT; filename=up.bin",
          "Content-Type: application/octet-stream; name=other.bin"],
         crlf("disposition name wins"))])))
    m.append(("long-lines", crlf(
        "Subject: " + "long " * 2000, "X-Long: " + long_line,
        "Content-Type: text/plain", "", long_line, "short",
        "y" * 8190, "z" * 8191, "w" * 8192)))
    m.append(("line-ends", b"Subject: line ends\r\nContent-Type: text/plain\r\n\r\n"
              b"bare\rcr\r\nnul\0byte\r\ncr at end\r"))
    m.append(("qp-single", crlf(
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: quoted-printable", "",
        "=C3=A9t=C3=A9 =", "joined", "=3d lower", "end=")))
    m.append(("attachment-single", crlf(
        "Content-Type: application/octet-stream; name=x.bin",
        "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=x.bin", "")
        + b64_lines(b"single part attachment")))
    return m


def _random_header(rng):
    names = ["From", "To", "Cc", "X-Mailer", "Subject", "X-Tag", "Date"]
    words = ["alpha", "=?utf-8?B?w6k=?=", "=?x?Q?a_b?=", "caf\xe9", "<a@b>",
             "&amp;", "]]>", "\t", "tr\xe8s", "=?", "?="]
    value = " ".join(rng.choice(words) for _ in range(rng.randint(0, 6)))
    return f"{rng.choice(names)}: {value}"


def _random_body(rng, depth, boundary_base):
    kind = rng.randrange(8 if depth < 3 else 6)
    text = b"".join(rng.choice([b"word ", b"=3D", b"=", b"\xe9", b"--", b"begin ",
                                b"\t", b"  ", b"end", b"\r\n", b"\r\n"])
                    for _ in range(rng.randint(0, 300)))
    if not text.endswith(b"\r\n"):
        text += b"\r\n"
    if kind == 0:
        return ["Content-Type: text/plain; charset=utf-8"], text
    if kind == 1:
        return (["Content-Type: text/html", "Content-Transfer-Encoding: quoted-printable"],
                text)
    if kind == 2:
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 5000)))
        return ([f"Content-Type: application/octet-stream; name=d{rng.randrange(99)}.bin",
                 "Content-Transfer-Encoding: base64",
                 f"Content-Disposition: attachment; filename=f{rng.randrange(99)}.bin"],
                b64_lines(data, rng.choice((60, 64, 76, 1000))))
    if kind == 3:
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 3000)))
        return (["Content-Type: text/plain"],
                text + crlf(f"begin 644 u{rng.randrange(99)}.bin") + uu_lines(data)
                + crlf("end"))
    if kind == 4:
        attachments = [(f"t{i}.dat".encode(),
                        bytes(rng.randrange(256) for _ in range(rng.randint(0, 2000))))
                       for i in range(rng.randint(0, 3))]
        return (["Content-Type: application/ms-tnef", "Content-Transfer-Encoding: base64"],
                b64_lines(tnef_stream(attachments)))
    if kind == 5:
        return ["Content-Type: message/rfc822"], crlf("Subject: inner", "", "inner") + text
    boundary = f"{boundary_base}.{depth}.{rng.randrange(1000)}"
    out = b""
    for n in range(rng.randint(1, 4)):
        headers, body = _random_body(rng, depth + 1, f"{boundary}.{n}")
        out += crlf("--" + boundary, *headers, "") + body
    if rng.random() < 0.9:
        out += crlf("--" + boundary + "--")
    return [f'Content-Type: multipart/{rng.choice(("mixed", "alternative"))}; '
            f'boundary="{boundary}"'], out


def _large(kind):
    data = _bytes_pattern(2 * PART_LIMIT + 4321, 7)
    head = ["Subject: large " + kind]
    if kind == "base64":
        return crlf(*head, "Content-Type: application/octet-stream",
                    "Content-Transfer-Encoding: base64", "") + b64_lines(data)
    if kind == "qp":
        body = b"".join(b"=%02X" % b if b > 126 or b == 61 else bytes([b])
                        for b in data[:PART_LIMIT + 5000] if b not in (10, 13))
        lines = [body[i:i + 75] + b"=" for i in range(0, len(body), 75)]
        return crlf(*head, "Content-Type: text/plain",
                    "Content-Transfer-Encoding: quoted-printable", "") + crlf(*lines)
    if kind == "plain":
        text = b"".join(b"line %07d of a long plain body\r\n" % n for n in range(80000))
        return crlf(*head, "Content-Type: text/plain", "") + text
    if kind == "uu":
        return (crlf(*head, "Content-Type: text/plain", "", "begin 644 big.bin")
                + uu_lines(data[:PART_LIMIT + 9000]) + crlf("end"))
    if kind == "tnef":
        return crlf(*head, "Content-Type: application/ms-tnef",
                    "Content-Transfer-Encoding: base64", "") + b64_lines(
                        tnef_stream([(b"big.dat", data), (b"small", b"s")]))
    raise ValueError(kind)


def generated_messages():
    """(name, message bytes) of the seeded random messages and the large
    ones; made again on every call, byte for byte the same."""
    rng = random.Random(20270103)
    out = []
    for n in range(120):
        headers = [_random_header(rng) for _ in range(rng.randint(0, 5))]
        ctype, body = _random_body(rng, 0, f"=_g{n}")
        out.append((f"random-{n:03d}", crlf(*headers, *ctype, "") + body))
    for kind in ("base64", "qp", "plain", "uu", "tnef"):
        out.append((f"large-{kind}", _large(kind)))
    return out


class Result(NamedTuple):
    status: int
    document: bytes  # normalised
    document_utf8: bytes  # normalised, made with --utf8
    parts: List[bytes]  # contents in document order
    log: bytes  # exit status, unlisted files, normalised standard error


_TEMPNAME = re.compile(rb"<tempname>\n\s+(\S+)\n")


def _normalise(document, message_path):
    paths = []
    for match in _TEMPNAME.finditer(document):
        if match.group(1) not in paths:
            paths.append(match.group(1))
    out = document
    for n, path in enumerate(paths, 1):
        out = out.replace(path, b"@PART%d@" % n)
    return out.replace(message_path.encode(), b"@MESSAGE@"), paths


def _dump(dump, message_path, part_dir, utf8):
    command = [dump] + (["--utf8"] if utf8 else []) + [message_path, part_dir]
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, check=False)


def run(dump, message, scratch):
    """What torvane-dump makes of the message bytes (a Result)."""
    message_path = os.path.join(scratch, MESSAGE_NAME)
    with open(message_path, "wb") as f:
        f.write(message)
    results = []
    for utf8 in (False, True):
        part_dir = os.path.join(scratch, "parts-utf8" if utf8 else "parts")
        shutil.rmtree(part_dir, True)
        os.mkdir(part_dir)
        completed = _dump(dump, message_path, part_dir, utf8)
        document, paths = _normalise(completed.stdout, message_path)
        parts = []
        for path in paths:
            try:
                with open(path, "rb") as f:
                    parts.append(f.read())
            except OSError:
                parts.append(b"(missing)")
        unlisted = sorted(set(os.listdir(part_dir))
                          - {os.path.basename(p.decode()) for p in paths})
        log = (b"status %d\nunlisted %d\n" % (completed.returncode, len(unlisted))
               + _STDERR_PREFIX.sub(b"", completed.stderr.replace(
                   message_path.encode(), b"@MESSAGE@").replace(
                       part_dir.encode(), b"@PARTDIR@")))
        results.append((completed.returncode, document, parts, log))
        shutil.rmtree(part_dir, True)
    plain, utf8 = results
    return Result(plain[0], plain[1], utf8[1], plain[2], plain[3] + b"--utf8\n" + utf8[3])


def sha(data):
    return hashlib.sha256(data).hexdigest()


def digest_line(key, message, result):
    """One line of a digest list: key, input digest, then the digests of the
    documents, log and part files."""
    fields = [key, sha(message), sha(result.document), sha(result.document_utf8),
              sha(result.log), ",".join(sha(p) for p in result.parts) or "-"]
    return " ".join(fields)


def read_digests(path):
    """key -> digest line, from a digest list file."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                key = line.split(" ", 1)[0]
                out[key] = line
    return out


def fixture_dir(name):
    return os.path.join(FIXTURES, name)


def write_fixture(name, message, result):
    directory = fixture_dir(name)
    shutil.rmtree(directory, True)
    os.makedirs(directory)
    files = {"message.eml": message, "document.xml": result.document,
             "document-utf8.xml": result.document_utf8, "log.txt": result.log}
    for n, part in enumerate(result.parts, 1):
        files[f"part-{n}"] = part
    for file_name, data in files.items():
        with open(os.path.join(directory, file_name), "wb") as f:
            f.write(data)


def read_fixture(name):
    """(message, Result) as recorded."""
    directory = fixture_dir(name)

    def read(file_name):
        with open(os.path.join(directory, file_name), "rb") as f:
            return f.read()

    count = len([n for n in os.listdir(directory) if n.startswith("part-")])
    log = read("log.txt")
    status = int(log.split(b"\n", 1)[0].split()[1])
    return read("message.eml"), Result(status, read("document.xml"),
                                       read("document-utf8.xml"),
                                       [read(f"part-{n}") for n in range(1, count + 1)],
                                       log)


def corpus_items(root):
    """(key, message bytes) of the corpus, as torvane stores them."""
    from torvane_e2e import corpus
    return [(item.key, corpus.load(item)) for item in corpus.discover(root)]


def digest_lines(dump, items, scratch):
    """The digest lines of (key, message bytes) items, in their order; the
    messages are run side by side, each in a scratch directory of its own."""
    import concurrent.futures

    def one(numbered):
        n, (key, message) = numbered
        directory = os.path.join(scratch, str(n))
        os.makedirs(directory, exist_ok=True)
        try:
            return digest_line(key, message, run(dump, message, directory))
        finally:
            shutil.rmtree(directory, True)

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        return list(pool.map(one, enumerate(items)))


def _write_digests(path, header, items, dump, scratch):
    with open(path, "w", encoding="utf-8") as f:
        f.write(header)
        for line in digest_lines(dump, items, scratch):
            f.write(line + "\n")


def main(argv):
    """golden DUMP [CORPUS]: (re)write the fixture messages and outputs,
    the generated digest list and, with a corpus, the corpus digest list,
    all made by the torvane-dump given."""
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: golden TORVANE-DUMP [CORPUS]\n")
        return 64
    dump = os.path.abspath(argv[1])
    scratch = tempfile.mkdtemp(prefix="torvane-golden-")
    try:
        os.makedirs(FIXTURES, exist_ok=True)
        names = []
        for name, message in fixture_messages():
            write_fixture(name, message, run(dump, message, scratch))
            names.append(name)
        for stale in set(os.listdir(FIXTURES)) - set(names):
            if os.path.isdir(os.path.join(FIXTURES, stale)):
                shutil.rmtree(os.path.join(FIXTURES, stale))
        header = ("# key, SHA-256 of: message, document, --utf8 document, log, "
                  "part files in document order\n")
        _write_digests(os.path.join(FIXTURES, "generated.sha256"), header,
                       generated_messages(), dump, scratch)
        if len(argv) == 3:
            _write_digests(os.path.join(FIXTURES, "corpus.sha256"), header,
                           corpus_items(argv[2]), dump, scratch)
    finally:
        shutil.rmtree(scratch, True)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(HERE))
    sys.exit(main(sys.argv))
