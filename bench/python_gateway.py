#!/usr/bin/env python3
"""python_gateway - the mail gateway a user would otherwise write in Python.

    python3 python_gateway.py URL USER PASSWORD TMP_DIR < message

Does torvane's job with the standard library alone, the way such a script is
usually written: keeps a copy of the message from standard input, parses it
with the `email` package, decodes every leaf part into a file, describes the
message in a small XML document, and posts user, password, the document and
every part file as one multipart form (urllib). An empty reply means
accepted: the files are removed and the status is 0; anything else leaves the
stored copy and gives status 70, as torvane does.

It is the comparison of the benchmarks, not part of torvane.
"""
import email
import email.policy
import os
import sys
import tempfile
import urllib.request
import uuid
import xml.etree.ElementTree as ET


def store_copy(tmp_dir):
    fd, path = tempfile.mkstemp(prefix="pymail_", dir=tmp_dir)
    with os.fdopen(fd, "wb") as out:
        while chunk := sys.stdin.buffer.read(1 << 20):
            out.write(chunk)
    return path


def decode_parts(message, tmp_dir, root):
    paths = []
    headers = ET.SubElement(root, "headers")
    for name, value in message.items():
        ET.SubElement(headers, name.lower()).text = str(value)
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        fd, path = tempfile.mkstemp(prefix="pymime_", dir=tmp_dir)
        with os.fdopen(fd, "wb") as out:
            out.write(payload)
        node = ET.SubElement(root, "file")
        ET.SubElement(node, "type").text = part.get_content_type()
        ET.SubElement(node, "tempname").text = path
        paths.append(path)
    return paths


def form_body(fields, files):
    boundary = uuid.uuid4().hex
    chunks = []
    for name, value in fields:
        chunks.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode())
        chunks.append(value.encode() + b"\r\n")
    for path in files:
        chunks.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{path}"; '
                      f'filename="{os.path.basename(path)}"\r\n'
                      'Content-Type: application/octet-stream\r\n\r\n'.encode())
        with open(path, "rb") as part:
            chunks.append(part.read())
        chunks.append(b"\r\n")
    chunks.append(f"--{boundary}--\r\n".encode())
    return boundary, b"".join(chunks)


def deliver(source, url, user, password, tmp_dir):
    """Parses the message in the open binary file `source`, posts it and
    removes its part files; True when the receiver accepted it."""
    message = email.message_from_binary_file(source, policy=email.policy.default)
    root = ET.Element("email")
    parts = decode_parts(message, tmp_dir, root)
    document = ET.tostring(root, encoding="unicode")
    boundary, body = form_body([("user", user), ("password", password), ("xml", document)], parts)
    request = urllib.request.Request(
        url, data=body, headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with urllib.request.urlopen(request) as reply:
            accepted = reply.read().strip() == b""
    except OSError as error:
        print(f"python_gateway: {error}", file=sys.stderr)
        accepted = False
    for path in parts:
        os.unlink(path)
    return accepted


def main():
    url, user, password, tmp_dir = sys.argv[1:5]
    stored = store_copy(tmp_dir)
    with open(stored, "rb") as source:
        accepted = deliver(source, url, user, password, tmp_dir)
    if not accepted:
        return 70
    os.unlink(stored)
    return 0


if __name__ == "__main__":
    sys.exit(main())
