"""A real Dovecot POP3 server on 127.0.0.1 (or another loopback address,
such as ::1 alone) with a private configuration.

    server = Dovecot({"alice": "secret"})
    self.addCleanup(server.stop)            # stops the master by its pid
    server.add_messages("alice", [b"Subject: one\\r\\n\\r\\nbody\\r\\n"])
    server.port                             # where it listens
    server.messages("alice")                # what is still in the mailbox

    tls = Dovecot({"alice": "secret"}, certs=make_certificates(directory))
    tls.port                                # plain listener offering STLS
    tls.pop3s_port                          # POP3S listener

    tokens = Dovecot({"bob": "pw"}, oauth2=introspection_url, token_users=["carol"])

With `oauth2` (an introspection URL answering as RFC 7662 says, see
oauth2_server.py), Dovecot also takes XOAUTH2 and OAUTHBEARER logins
through an oauth2 passdb (introspection_mode auth) for the users of
`token_users`, which get maildirs but no password; its auth penalty (a
growing delay after refused logins from one address) is switched off by
removing its socket, so that refusals do not slow the cases after them.

    imap = Dovecot({"alice": "secret"}, certs=..., imap=True)
    imap.imap_port, imap.imaps_port         # IMAP (STARTTLS with certs), IMAPS

With certificates, Dovecot runs with `ssl = required`: STLS on the plain
listener and a POP3S listener beside it (Dovecot still lets a plain login
from 127.0.0.1 through, as it counts loopback as secured; its login line
says "TLS" only for a real TLS session).

Nothing of the system's Dovecot configuration is used or touched: the
configuration, the base and state directories, the log, the password file
and the maildirs all live in a new directory of its own (world-readable, as
Dovecot's unprivileged processes must read it), removed by stop(). The master runs in the
foreground (-F) as our child, so it is stopped by its own pid. Mail is
stored as maildirs owned by uid/gid 65534; messages put into new/ are
numbered in the order of their file names.
"""

import os
import shutil
import subprocess
import tempfile
import time

from torvane_e2e.receiver import free_port, stop_process, wait_for_port

MAIL_UID = 65534

CONFIG = """\
protocols = {protocols}
listen = {address}
{ssl}
disable_plaintext_auth = no
auth_mechanisms = {mechanisms}
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
info_log_path = {base}/dovecot.log
default_login_user = dovenull
default_internal_user = dovecot
default_internal_group = dovecot
first_valid_uid = 1
mail_location = maildir:{base}/mail/%u
{oauth2_passdb}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {base}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={uid} home={base}/mail/%u{all_users}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {address}
    port = {port}
  }}
{pop3s_listener}  chroot =
}}
service imap-login {{
{imap_listeners}  chroot =
}}
service anvil {{
  chroot =
}}
"""


class Dovecot:
    """A Dovecot POP3 server for `users` ({name: password}), listening on
    `address` only."""

    def __init__(self, users, certs=None, address="127.0.0.1", oauth2=None, token_users=(),
                 imap=False):
        base = self.base = tempfile.mkdtemp(prefix="torvane-dovecot-")
        self.address = address
        self.users = dict(users)
        os.chmod(base, 0o755)
        for name in ("run", "state", "mail"):
            os.makedirs(os.path.join(base, name), exist_ok=True)
        with open(os.path.join(base, "passwd"), "w", encoding="utf-8") as f:
            for user, password in self.users.items():
                f.write(f"{user}:{{PLAIN}}{password}:::::\n")
        mechanisms, oauth2_passdb, all_users = "plain", "", ""
        if oauth2 is not None:
            mechanisms, all_users = "plain xoauth2 oauthbearer", " allow_all_users=yes"
            with open(os.path.join(base, "oauth2.conf"), "w", encoding="utf-8") as f:
                f.write(f"introspection_mode = auth\nintrospection_url = {oauth2}\n"
                        "username_attribute = username\nactive_attribute = active\n"
                        "active_value = true\n")
            oauth2_passdb = ("passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n"
                             f"  args = {base}/oauth2.conf\n}}\n")
        for user in list(self.users) + list(token_users):
            for sub in ("new", "cur", "tmp"):
                os.makedirs(self._maildir(user, sub), exist_ok=True)
        self._chown_mail()
        self._sequence = 0
        self.process = None
        self.pop3s_port = None
        self.imap_port = self.imaps_port = None
        for _ in range(5):  # another program may take the port meanwhile
            self.port = free_port()
            ssl, listener = "ssl = no", ""
            if certs is not None:
                self.pop3s_port = free_port()
                ssl = (f"ssl = required\nssl_cert = <{certs.server_cert}\n"
                       f"ssl_key = <{certs.server_key}")
                listener = (f"  inet_listener pop3s {{\n    address = {address}\n"
                            f"    port = {self.pop3s_port}\n    ssl = yes\n  }}\n")
            imap_listeners = ""
            if imap:
                self.imap_port = free_port()
                imap_listeners = (f"  inet_listener imap {{\n    address = {address}\n"
                                  f"    port = {self.imap_port}\n  }}\n")
                if certs is not None:
                    self.imaps_port = free_port()
                    imap_listeners += (f"  inet_listener imaps {{\n    address = {address}\n"
                                       f"    port = {self.imaps_port}\n    ssl = yes\n  }}\n")
            conf = os.path.join(base, "dovecot.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(CONFIG.format(base=base, port=self.port, uid=MAIL_UID,
                                      ssl=ssl, pop3s_listener=listener,
                                      address=address, mechanisms=mechanisms,
                                      oauth2_passdb=oauth2_passdb, all_users=all_users,
                                      protocols="pop3 imap" if imap else "pop3",
                                      imap_listeners=imap_listeners))
            self.process = subprocess.Popen(
                ["dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if all(port is None or wait_for_port(port, self.process, host=address)
                   for port in (self.port, self.pop3s_port, self.imap_port,
                                self.imaps_port)):
                penalty = os.path.join(base, "run", "anvil-auth-penalty")
                if oauth2 is not None and os.path.exists(penalty):
                    os.unlink(penalty)
                return
            stop_process(self.process)
        raise RuntimeError(f"dovecot did not start; see {self.log_path}")

    @property
    def log_path(self):
        return os.path.join(self.base, "dovecot.log")

    def log(self):
        """The server's log so far."""
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _maildir(self, user, sub=""):
        return os.path.join(self.base, "mail", user, sub)

    def _chown_mail(self):
        for root, dirs, files in os.walk(os.path.join(self.base, "mail")):
            os.chown(root, MAIL_UID, MAIL_UID)
            for name in files:
                os.chown(os.path.join(root, name), MAIL_UID, MAIL_UID)

    def add_messages(self, user, messages):
        """Puts each message (bytes, CR LF line ends) into the user's new/,
        named so that they are numbered in the given order."""
        for message in messages:
            self._sequence += 1
            name = f"{1700000000 + self._sequence}.M{self._sequence}P1.torvane"
            # Written into tmp/ and renamed into new/, as a delivery agent
            # does: a server that idles sees only whole messages.
            temporary = os.path.join(self._maildir(user, "tmp"), name)
            with open(temporary, "wb") as f:
                f.write(message)
            os.chown(temporary, MAIL_UID, MAIL_UID)
            os.rename(temporary, os.path.join(self._maildir(user, "new"), name))

    def messages(self, user, folder=None):
        """The contents of the messages still in the user's maildir (or its
        IMAP `folder`), in the order they were added."""
        found = []
        for sub in ("new", "cur"):
            directory = self._maildir(user, sub if folder is None else f".{folder}/{sub}")
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                with open(os.path.join(directory, name), "rb") as f:
                    found.append((name, f.read()))
        return [data for _, data in sorted(found)]

    def drain(self, user):
        """Removes every message of the user's maildir (between cases)."""
        for sub in ("new", "cur"):
            directory = self._maildir(user, sub)
            for name in os.listdir(directory):
                os.unlink(os.path.join(directory, name))

    def restart(self):
        """Stops the master by pid and starts it again on the same ports
        and mail (every open session is cut)."""
        stop_process(self.process)
        self.process = subprocess.Popen(
            ["dovecot", "-F", "-c", os.path.join(self.base, "dovecot.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for port in (self.port, self.pop3s_port, self.imap_port, self.imaps_port):
            if port is not None and not wait_for_port(port, self.process,
                                                      host=self.address):
                raise RuntimeError(f"dovecot did not start again; see {self.log_path}")

    def stop(self):
        """Stops the master (and with it every process it started) by pid,
        then removes its directory."""
        stop_process(self.process)
        self.process = None
        shutil.rmtree(self.base, ignore_errors=True)


def wait_for_log(server, text, timeout=10.0):
    """Waits until the server's log holds `text` (Dovecot writes its log
    lines asynchronously through its log process); True when it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.log():
            return True
        time.sleep(0.05)
    return False
