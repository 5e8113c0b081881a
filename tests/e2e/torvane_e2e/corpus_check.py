"""The corpus check proper: one corpus item through torvane-dump, its
document walked side by side with the oracle's parse (corpus_oracle), every
part file read and compared.

What the walk takes from torvane's own rules, each where it is used: a part
file of a plain leaf holds the body lines as they stand, the line ending
before the next delimiter line included (the oracle is made to keep it too);
an attached message is stored as text, not parsed (compared by parsing the
part file again); part files of one body are concatenated in tempname
order; the uuencode and TNEF decoders may pass the part-file limit by one
write.
"""

import os
import re
import shutil
import tempfile
from typing import List, NamedTuple, Optional

from torvane_e2e.corpus import (PART_LIMIT, TNEF_SLACK, UU_SLACK, Item,
                                LayoutError, Node, expat_error, load,
                                read_document, run_dump, sanitizer_report,
                                to_crlf, unrepresentable)
from torvane_e2e.corpus_oracle import (decode_base64, decode_qp,
                                       decode_uu_payload, oracle_parse,
                                       png_intact, raw_payload,
                                       tnef_extract, uu_files)


class Finding(NamedTuple):
    part: str   # where: "1", "1.2", "1.2/tnef", "uu:name"...
    what: str   # short class of the difference
    detail: str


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

    def __init__(self, part_dir, work_dir):
        self.part_dir = part_dir
        self.work_dir = work_dir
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
        else:
            # a multipart without a boundary parameter is a leaf too; the
            # oracle keeps its body as text as well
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
        # a text or quoted-printable line is written whole: one line longer
        # than the limit makes a part file of its own that is larger
        got = self.body(files[0], one_line_ok=cte_case != "a")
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
        if top and cte_case not in ("a", "d"):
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
        if cte_case == "e" and not top:
            # The part's own file stays empty; the multipart loop decodes
            # the lines (checked by uu_beside). At the top level the body is
            # read as text with its uuencoded files taken out (above).
            if got != b"":
                self.problems.append(f"{part}: a uuencode leaf whose part file is not empty")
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
        # torvane decodes a TNEF part as base64 whatever its transfer encoding
        stream = decode_base64(raw_payload(message))
        want = tnef_extract(stream, os.path.join(self.work_dir, f"tnef-{part}"),
                            self.tnef_shipped)
        if want is None:
            self.differ(part, "tnef-oracle-missing", "the tnef program is not installed")
            return
        compare_tnef(self, part, got_files, titles, want)


def clean_attribute(text):
    """The document writer's cleaning of an attribute value: an underscore
    in front unless the text starts with an ASCII letter or underscore, then
    only its ASCII letters, digits, "_", "." and "-"."""
    first = text[:1]
    keep = first == b"_" or (first.isalpha() and first.isascii())
    return ("" if keep else "_") + re.sub(rb"[^A-Za-z0-9_.-]", b"", text).decode()


def compare_tnef(checker, part, got_files, titles, want):
    """torvane's attachments against tnef's: the same bytes under the same
    names. An attachment's name is the title (a content-disposition
    filename of the TNEF sub) whose cleaned form is its file's `name`
    attribute; attachments without a title have neither. Every difference
    becomes a finding."""
    unmatched = dict(want)
    free_titles = list(titles)
    for attr_name, data in got_files:
        title = None
        if attr_name is not None:
            for candidate in free_titles:
                if clean_attribute(candidate) == attr_name:
                    title = candidate
                    free_titles.remove(candidate)
                    break
            if title is None:
                checker.differ(f"{part}/tnef", "tnef-title-missing",
                               f"no title cleans to the file name {attr_name!r}")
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


def uu_sub_file(sub):
    files = sub.all("file")
    return files[0] if files else Node("file", [])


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
    compared_shipped: int = 0  # bodies also equal to a shipped decoded file


def check_item(dump, item, scratch, tamper=None, data=None):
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
        checker = Checker(part_dir, os.path.join(base, "work"))
        if item.kind == "tnef":
            checker.tnef_shipped = os.path.splitext(item.path)[0]
        checker.check(document, oracle_parse(data))
        second = second_oracle(item, document, checker)
        return Outcome(item, run.returncode, sanitizer, None,
                       expat_error(run.stdout),
                       frozenset(unrepresentable(document)),
                       tuple(checker.findings), tuple(checker.problems),
                       checker.compared, second, run.stderr,
                       checker.compared_shipped + (item.expected is not None and second is None))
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
    torvane made of it (uu, or a message whose own transfer encoding is
    uuencode: the uuencoded file; else the message's body; mime4j/MIME-tools
    messages: their decoded parts)."""
    if item.expected is None:
        return compare_shipped_parts(item, checker)
    with open(item.expected, "rb") as f:
        want = f.read()
    if item.kind == "uu" or cte_case_of(document) == "e":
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
