"""The parser script as a real HTTP receiver: PHP's built-in server on
127.0.0.1 running examples/receiver.php (through the test receiver, which
can be told by the URL's query string to reply with a text or a status).

    receiver = Receiver(store_dir)          # starts php -S on a free port
    self.addCleanup(receiver.stop)          # stops it by its pid
    receiver.url("reply=ERR")               # http://127.0.0.1:PORT/?reply=ERR
    receiver.posts()                        # what arrived, in arrival order

Each post is a ``Post``: its field names in arrival order, the user, the
SHA-256 digest of the password (the receiver never stores the password),
the xml field, the problem the receiver found (or None), the uploads
in arrival order as ``Upload(field, name, size, error, data)``, and what the
receiver made of the receiver extras (envelope, digest, signature, whether
SimpleXML accepts the document) as a dict.
"""

import json
import os
import signal
import socket
import subprocess
import time
from typing import NamedTuple, Optional

from torvane_e2e import SOURCE

REFERENCE_RECEIVER = os.path.join(SOURCE, "examples", "receiver.php")
TEST_RECEIVER = os.path.join(SOURCE, "tests", "e2e", "fixtures", "delivery",
                             "test_receiver.php")

# Limits large enough for every test and benchmark message: PHP's defaults
# would drop big posts silently.
PHP_LIMITS = {"post_max_size": "0", "upload_max_filesize": "2G",
              "max_file_uploads": "100000", "memory_limit": "1G"}


class Upload(NamedTuple):
    field: str
    name: str
    size: int
    error: int
    data: Optional[bytes]  # None when the receiver did not store it


class Post(NamedTuple):
    directory: str
    field_names: list
    user: Optional[str]
    password_sha256: Optional[str]
    xml: bytes  # the document field as it came (the json field's JSON text
                # with the document setting json)
    problem: Optional[str]
    uploads: list
    extras: Optional[dict] = None  # what the receiver extras said (receiver_extras)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosedPort:
    """A port on 127.0.0.1 that refuses every connection and that no other
    program can take meanwhile: a socket bound to it that never listens.
    A free_port() number left unbound is free for anyone (another test's
    server, a connection's own port) and may answer or be taken when a
    server is to start there.

        down = ClosedPort()
        self.addCleanup(down.release)
        url = f"http://127.0.0.1:{down.port}/"
        down.release(); Receiver(dir, port=down.port)   # the server comes back
    """

    def __init__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]

    def release(self):
        """Frees the port (for a server to start there at once)."""
        self._socket.close()


def wait_for_port(port, process, timeout=15.0, host="127.0.0.1"):
    """Waits until host:port (127.0.0.1 unless given) accepts connections;
    False when the process ended first or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process, group=False):
    """Stops a server we started, by its pid, and reaps it. With group, the
    server was started in a process group of its own (start_new_session) and
    the whole group is signalled: php -S with PHP_CLI_SERVER_WORKERS leaves
    its workers running when only the master is stopped."""
    if process is None:
        return

    def signal_it(number):
        try:
            if group:
                os.killpg(process.pid, number)
            elif process.poll() is None:
                os.kill(process.pid, number)
        except ProcessLookupError:
            pass

    if process.poll() is None or group:
        signal_it(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        signal_it(signal.SIGKILL)
        process.wait()
    if group:
        signal_it(signal.SIGKILL)  # a worker that outlived its master


class Receiver:
    """php -S on 127.0.0.1 with the receiver script storing into store_dir."""

    def __init__(self, store_dir, script=TEST_RECEIVER, settings=None,
                 env=None, port=None):
        self.store_dir = store_dir
        os.makedirs(store_dir, exist_ok=True)
        php_settings = dict(PHP_LIMITS)
        php_settings.update(settings or {})
        environment = dict(os.environ)
        environment["TORVANE_RECEIVER_DIR"] = store_dir
        environment.update(env or {})
        self.server_log = store_dir.rstrip("/") + ".server-log"
        self.process = None
        for _ in range(5):  # another program may take the port meanwhile
            self.port = port or free_port()
            argv = ["php"]
            for name, value in php_settings.items():
                argv += ["-d", f"{name}={value}"]
            argv += ["-S", f"127.0.0.1:{self.port}", script]
            with open(self.server_log, "ab") as log:
                self.process = subprocess.Popen(
                    argv, stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, env=environment,
                    start_new_session=True)
            if wait_for_port(self.port, self.process):
                return
            stop_process(self.process, group=True)
        raise RuntimeError(f"php -S did not start; see {self.server_log}")

    def url(self, query="", host="127.0.0.1", port=None):
        return (f"http://{host}:{port or self.port}/" +
                (f"?{query}" if query else ""))

    def stop(self):
        stop_process(self.process, group=True)
        self.process = None

    def request_headers(self):
        """The header lines of every request so far, as dicts, in order
        (recorded by the test receiver only)."""
        path = os.path.join(self.store_dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def posts(self):
        """The posts stored so far, in arrival order."""
        if not os.path.isdir(self.store_dir):
            return []
        result = []
        for name in sorted(os.listdir(self.store_dir)):
            directory = os.path.join(self.store_dir, name)
            record_path = os.path.join(directory, "fields.json")
            if not name.startswith("post-") or not os.path.exists(record_path):
                continue
            with open(record_path, encoding="utf-8") as f:
                record = json.load(f)
            # message.json instead with the document setting json
            document = os.path.join(directory, "message.xml")
            if not os.path.exists(document):
                document = os.path.join(directory, "message.json")
            with open(document, "rb") as f:
                xml = f.read()
            uploads = []
            for entry in record["files"]:
                data = None
                if entry["stored"]:
                    with open(os.path.join(directory, entry["stored"]), "rb") as f:
                        data = f.read()
                uploads.append(Upload(entry["field"], entry["name"],
                                      entry["size"], entry["error"], data))
            result.append(Post(directory, record["field_names"],
                               record["user"], record["password_sha256"],
                               xml, record["problem"], uploads,
                               record.get("extras")))
        return result
