#!/usr/bin/env python3
"""python_pop3_gateway - a POP3 mail gateway as a user would write it in Python.

    python3 python_pop3_gateway.py HOST PORT USER PASSWORD URL POST_USER POST_PASSWORD TMP_DIR [CA_FILE]

With CA_FILE the session is POP3S (TLS from the first byte, the server's
certificate checked against CA_FILE).

Collects every message of the mailbox with the standard `poplib`, keeps a
copy of each, and hands it to python_gateway.deliver (the `email` package and
a multipart post); a delivered message's copy is removed, and every message
that was stored is deleted on the server. Status 0 when all were delivered,
else 70. It is the comparison of the POP3 benchmark, not part of torvane.
"""
import os
import poplib
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_gateway import deliver  # noqa: E402


def main():
    host, port, user, password, url, post_user, post_password, tmp_dir = sys.argv[1:9]
    if len(sys.argv) > 9:
        context = ssl.create_default_context(cafile=sys.argv[9])
        pop = poplib.POP3_SSL(host, int(port), timeout=30, context=context)
    else:
        pop = poplib.POP3(host, int(port), timeout=30)
    pop.user(user)
    pop.pass_(password)
    count, _ = pop.stat()
    failed = 0
    for number in range(1, count + 1):
        _, lines, _ = pop.retr(number)
        fd, stored = tempfile.mkstemp(prefix="pymail_", dir=tmp_dir)
        with os.fdopen(fd, "wb") as out:
            out.write(b"\r\n".join(lines) + b"\r\n")
        pop.dele(number)
        with open(stored, "rb") as source:
            if deliver(source, url, post_user, post_password, tmp_dir):
                os.unlink(stored)
            else:
                failed += 1
    pop.quit()
    return 70 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
