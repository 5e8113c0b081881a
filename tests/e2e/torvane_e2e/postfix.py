"""A private Postfix instance for end-to-end tests of pipe mode and of the
LMTP service (a route to "lmtp:unix:PATH" uses Postfix's own lmtp client).

Nothing of the system's mail setup is touched: the instance has its own
configuration, queue and data folders under `base`, listens on 127.0.0.1
only (its SMTP server on a free port), writes its log to a file (there is
no syslog here) and is stopped by the process id of its master.

    mta = Postfix(base, transports={"tv1": ["/path/torvane", cfg, "warn", log]},
                  routes={"case1@test.example": "tv1"}, user="torvane-e2e")
    mta.start()
    mta.send("case1@test.example", message)
    mta.wait_for_status("case1@test.example")   # ["sent (delivered via tv1 service)"]
    mta.flush()                                 # postqueue -f: retry what was deferred
    mta.stop()

Each transport is a `pipe` service running its argv as `user`, which must
be an unprivileged account (ensure_user makes one).
"""

import os
import re
import signal
import subprocess
import time

from torvane_e2e.receiver import free_port

DAEMONS = ["pickup fifo n - n 60 1 pickup",
           "cleanup unix n - n - 0 cleanup",
           "qmgr unix n - n 300 1 qmgr",
           "rewrite unix - - n - - trivial-rewrite",
           "bounce unix - - n - 0 bounce",
           "defer unix - - n - 0 bounce",
           "trace unix - - n - 0 bounce",
           "verify unix - - n - 1 verify",
           "flush unix n - n 1000? 0 flush",
           "proxymap unix - - n - - proxymap",
           "showq unix n - n - - showq",
           "error unix - - n - - error",
           "retry unix - - n - - error",
           "discard unix - - n - - discard",
           "local unix - n n - - local",
           "anvil unix - - n - 1 anvil",
           "scache unix - - n - 1 scache",
           "postlog unix-dgram n - n - 1 postlogd",
           "lmtp unix - - n - - lmtp"]

# "status=sent (delivered via tv1 service)" in a delivery line for rcpt.
STATUS = re.compile(r" to=<([^>]*)>,.* status=(\w+ ?.*)$")


def postfix_available():
    return os.geteuid() == 0 and os.path.exists("/usr/sbin/postfix") and \
        os.path.isdir("/usr/lib/postfix/sbin")


def ensure_user(name):
    """Creates the unprivileged system account `name` unless it exists;
    returns its (uid, gid)."""
    import pwd
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        # Another test run may create it at the same moment.
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                        name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        entry = pwd.getpwnam(name)
    return entry.pw_uid, entry.pw_gid


class Postfix:

    def __init__(self, base, transports, routes, user, time_limit="60s", pipe_options="",
                 main_extra=""):
        self.base = base
        self.config_dir = os.path.join(base, "etc")
        self.queue_dir = os.path.join(base, "queue")
        self.log_path = os.path.join(base, "log", "maillog")
        self.transports = transports
        self.routes = routes
        self.user = user
        self.time_limit = time_limit
        self.pipe_options = pipe_options  # more pipe(8) attributes, e.g. "null_sender="
        # More main.cf lines, after the instance's own ones (which they
        # override); "{config_dir}" in them is the instance's folder.
        self.main_extra = main_extra
        self.port = None
        self.pid = None

    def _write(self, name, text):
        with open(os.path.join(self.config_dir, name), "w", encoding="utf-8") as f:
            f.write(text)

    def _configure(self):
        for name in ("etc", "queue", "data", "log"):
            os.makedirs(os.path.join(self.base, name), exist_ok=True)
        os.chmod(self.base, 0o755)
        import pwd
        postfix = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.base, "data"), postfix.pw_uid, postfix.pw_gid)
        self.port = free_port()
        limits = "".join(f"{name}_time_limit = {self.time_limit}\n"
                         for name in self.transports)
        self._write("main.cf", f"""\
compatibility_level = 3.6
queue_directory = {self.queue_dir}
data_directory = {self.base}/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
syslog_name = postfix-torvane-{os.getpid()}
maillog_file = {self.log_path}
maillog_file_prefixes = {os.path.dirname(self.log_path)}
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = mta.test.example
mydomain = test.example
myorigin = test.example
mydestination =
relayhost =
alias_maps =
alias_database =
local_recipient_maps =
transport_maps = texthash:{self.config_dir}/transport
default_transport = discard:
relay_transport = discard:
local_transport = discard:
smtputf8_enable = no
biff = no
{limits}{self.main_extra.replace("{config_dir}", self.config_dir)}""")
        services = [f"127.0.0.1:{self.port} inet n - n - - smtpd"] + DAEMONS
        for name, argv in self.transports.items():
            options = f"{self.pipe_options} " if self.pipe_options else ""
            services.append(f"{name} unix - n n - - pipe user={self.user} {options}"
                            f"argv={' '.join(argv)}")
        self._write("master.cf", "\n".join(services) + "\n")
        # A route is a transport of `transports`, or a whole next hop such
        # as "lmtp:unix:/run/torvane/lmtp".
        self._write("transport", "".join(f"{rcpt} {name if ':' in name else name + ':'}\n"
                                         for rcpt, name in self.routes.items()))

    def start(self):
        # A start that fails now and then while other instances start at the
        # same moment (its reason is kept) is tried again with a fresh port.
        for attempt in range(3):
            self._configure()
            started = subprocess.run(["postfix", "-c", self.config_dir, "start"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     check=False)
            if started.returncode == 0:
                break
            if attempt == 2:
                raise RuntimeError("postfix start failed: " +
                                   started.stderr.decode("utf-8", "replace"))
            time.sleep(0.5)
        pid_file = os.path.join(self.queue_dir, "pid", "master.pid")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with open(pid_file, encoding="ascii") as f:
                    self.pid = int(f.read().split()[0])
                return
            except (OSError, ValueError, IndexError):
                time.sleep(0.05)
        raise RuntimeError(f"Postfix did not start; see {self.log_path}")

    def stop(self):
        """Stops the master (and with it every daemon) by its pid."""
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            self.pid = None
            return
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.kill(self.pid, signal.SIGKILL)
        self.pid = None

    def send(self, rcpt, message, sender="sender@sender.example"):
        subprocess.run(["sendmail", "-C", self.config_dir, "-f", sender, rcpt],
                       input=message, check=True, stdout=subprocess.DEVNULL)

    def flush(self):
        subprocess.run(["postqueue", "-c", self.config_dir, "-f"], check=True,
                       stdout=subprocess.DEVNULL)

    def statuses(self, rcpt):
        """The status= parts of the delivery lines for rcpt, in order."""
        if not os.path.exists(self.log_path):
            return []
        found = []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = STATUS.search(line.rstrip("\n"))
                if match and match.group(1) == rcpt:
                    found.append(match.group(2))
        return found

    def delivery_lines(self):
        """Every delivery line of the log (the ones with status=), whole."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if STATUS.search(line.rstrip("\n"))]

    def wait_for_status(self, rcpt, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.statuses(rcpt)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"no {count} delivery lines for {rcpt} in "
                             f"{timeout} s; log {self.log_path}")
