"""Bounded memory per message: hostile shapes that once made a run grow
with the input (one header line of 500 MB, a field folded over 50 MB, long
subjects, parameters and boundaries, thousands of parts with long header
fields or long uuencoded names, a TNEF set of thousands of attachments) are
parsed, posted to the real receiver
and dumped with a peak resident size under 64 MiB, measured by
/usr/bin/time. The inputs are generated into the test's folder as it runs.
"""

import base64
import os
import struct
import subprocess
import unittest

from torvane_e2e import BIN, DUMP, read_log, texts
from torvane_e2e.delivery import DeliveryCase

MIB = 1 << 20
PEAK_LIMIT_KIB = 64 * 1024
TIME = "/usr/bin/time"


def write_blob(out, size, pattern=b"a"):
    chunk = pattern * (MIB // len(pattern))
    while size > 0:
        out.write(chunk[:size])
        size -= len(chunk)


def long_line(out):  # one header line of 500 MB, without a line end
    out.write(b"From: a@example.org\r\nX-Long: ")
    write_blob(out, 500 * MIB)


def many_fields(out):
    out.write(b"From: a@example.org\r\n")
    for i in range(100000):
        out.write(b"X-F%07d: value %d of many fields\r\n" % (i, i))
    out.write(b"\r\nbody\r\n")


def folded_field(out):  # one field of 50 MB over 1 KB folded lines
    out.write(b"From: a@example.org\r\nX-Folded: start\r\n")
    line = b" " + b"f" * 1000 + b"\r\n"
    out.write(line * (50 * 1024))
    out.write(b"\r\nbody\r\n")


def long_subject(out):
    out.write(b"From: a@example.org\r\nSubject: =?UTF-8?Q?")
    write_blob(out, 50 * MIB, b"=C3=A9")
    out.write(b"?=\r\n\r\nbody\r\n")


def long_parameter(out):
    out.write(b'From: a@example.org\r\nContent-Type: text/plain; name="')
    write_blob(out, 50 * MIB)
    out.write(b'"\r\n\r\nbody\r\n')


def long_boundary(out):
    boundary = b"b" * (4 * MIB)
    out.write(b'From: a@example.org\r\nContent-Type: multipart/mixed; '
              b'boundary="' + boundary + b'"\r\n\r\n')
    for _ in range(3):
        out.write(b"--" + boundary + b"\r\nContent-Type: text/plain\r\n\r\npart\r\n")
    out.write(b"--" + boundary + b"--\r\n")


def deep_nesting(out):
    out.write(b"From: a@example.org\r\n")
    for i in range(5000):
        out.write(b'Content-Type: multipart/mixed; boundary="n%d"\r\n\r\n--n%d\r\n'
                  % (i, i))
    out.write(b"Content-Type: text/plain\r\n\r\ninner\r\n")


def many_parts(out, header=b"Content-Type: text/plain\r\n"):
    out.write(b'From: a@example.org\r\nContent-Type: multipart/mixed; '
              b'boundary="p"\r\n\r\n')
    for _ in range(9999):  # the default max_parts counts the parts
        out.write(b"--p\r\n" + header + b"\r\nx\r\n")
    out.write(b"--p--\r\n")


def many_fat_parts(out):
    pad = b"q" * 4096
    many_parts(out, b'Content-Type: text/plain; name="' + pad +
               b'"\r\nContent-Disposition: attachment; filename="' + pad +
               b'"\r\nContent-Transfer-Encoding: 7bit ' + pad +
               b"\r\nSubject: " + pad + b"\r\n" +
               b"".join(b"X-H%03d: some value\r\n" % i for i in range(100)))


def many_long_uu_names(out):
    out.write(b"From: a@example.org\r\n\r\n")
    name = b"n" * 30000
    for i in range(9999):
        out.write(b"begin 644 " + name + b"%d\r\n#86)C\r\n`\r\nend\r\n" % i)


def many_tnef_attachments(out):  # one set: the part, the set, 9998 files
    def record(attribute, data):
        return (b"\x02" + struct.pack("<II", attribute, len(data)) + data +
                struct.pack("<H", sum(data) & 0xFFFF))
    stream = [struct.pack("<IH", 0x223E9F78, 1)]
    for i in range(9998):
        stream += [record(0x00069002, b"\x01" * 14),     # attAttachRendData
                   record(0x00018010, b"f%d.txt\x00" % i),  # attAttachTitle
                   record(0x0006800F, b"x")]               # attAttachData
    out.write(b'From: a@example.org\r\nContent-Type: multipart/mixed; '
              b'boundary="p"\r\n\r\n--p\r\nContent-Type: application/ms-tnef'
              b"\r\nContent-Transfer-Encoding: base64\r\n\r\n")
    out.write(base64.encodebytes(b"".join(stream)).replace(b"\n", b"\r\n"))
    out.write(b"--p--\r\n")


# (name, generator, the field the WARN line names, or None for no cut)
SHAPES = [
    ("500 MB header line", long_line, "x-long"),
    ("100,000 header fields", many_fields, None),
    ("50 MB folded field", folded_field, "x-folded"),
    ("50 MB subject", long_subject, "subject"),
    ("50 MB Content-Type parameter", long_parameter, "content-type"),
    ("4 MB boundary", long_boundary, "content-type"),
    ("5000 nested multiparts", deep_nesting, None),
    ("9999 tiny parts", many_parts, None),
    ("9999 parts with 16 KB of read fields", many_fat_parts, "x-h015"),
    ("9999 uuencoded files with 30 KB names", many_long_uu_names,
     "uuencode file name"),
    ("9998 attachments in one TNEF set", many_tnef_attachments, None),
]


def sanitized(binary):
    """Whether the program was built with AddressSanitizer or
    ThreadSanitizer (its memory is then the sanitizer's, not the
    program's)."""
    with open(binary, "rb") as f:
        text = f.read()
    return b"__asan_init" in text or b"__tsan_init" in text


@unittest.skipUnless(os.access(TIME, os.X_OK), "needs /usr/bin/time")
class PeakMemoryTest(DeliveryCase):

    def peak_kib(self, argv, stdin_path=None):
        """Runs argv under /usr/bin/time; (status, peak KiB, stderr)."""
        report = self.path("time.txt")
        with open(stdin_path or os.devnull, "rb") as stdin:
            completed = subprocess.run(
                [TIME, "-f", "%M", "-o", report] + argv, stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                cwd=self.tmp, timeout=600, check=False)
        with open(report) as f:
            peak = int(f.read().split()[-1])
        return completed.returncode, peak, completed.stderr.decode(errors="replace")

    def test_peak_memory_of_hostile_shapes(self):
        check_peak = not sanitized(BIN)
        message = self.path("message.eml")
        config = self.write_config(
            global_settings={"libcurl": "libcurl.so.4"}, keys=[self.entry()])
        for name, generate, cut_field in SHAPES:
            with self.subTest(name):
                self.reset_run()
                with open(message, "wb") as out:
                    generate(out)
                status, peak, _ = self.peak_kib(
                    [BIN, config, "warn", self.log_path], message)
                log = read_log(self.log_path)
                self.assertEqual(status, 0, log)
                (post,) = self.receiver.posts()
                self.assertIsNone(post.problem)
                warnings = [t for t in texts(log, "WARN")
                            if "has header text past the limits" in t]
                if cut_field is None:
                    self.assertEqual(warnings, [])
                else:
                    (warning,) = warnings
                    self.assertTrue(warning.endswith(f"the first: {cut_field}"),
                                    warning)
                print(f"\n{name}: torvane {peak} KiB", end="")
                if check_peak:
                    self.assertLess(peak, PEAK_LIMIT_KIB, "torvane, KiB")
                # What was cut still makes a well-formed document.
                self.assertTrue(post.extras["xml_well_formed"])
                self.assertLess(len(post.xml), 24 * MIB)

                status, peak, stderr = self.peak_kib(
                    [DUMP, message, self.spool + "/"])
                self.assertEqual(status, 0, stderr)
                print(f", torvane-dump {peak} KiB", end="")
                if check_peak:
                    self.assertLess(peak, PEAK_LIMIT_KIB, "torvane-dump, KiB")
                for part in self.part_files():
                    os.unlink(os.path.join(self.spool, part))
        os.unlink(message)


if __name__ == "__main__":
    unittest.main()
