"""HTTPS in front of a receiver: a certificate authority and a server
certificate made with openssl for one test, and stunnel on 127.0.0.1
forwarding TLS connections to the receiver's plain port.

    certs = make_certificates(directory)   # ca.pem, server.pem, server.key
    tunnel = Tunnel(directory, certs, receiver.port)
    self.addCleanup(tunnel.stop)           # stops stunnel by its pid
    tunnel.url("reply=x")                  # https://127.0.0.1:PORT/?reply=x
"""

import os
import subprocess
from typing import NamedTuple

from torvane_e2e.receiver import free_port, stop_process, wait_for_port


class Certificates(NamedTuple):
    ca: str           # the authority's certificate (PEM): the cainfo file
    ca_dir: str       # a directory holding it under its hash: the capath
    server_cert: str  # the server's certificate, for 127.0.0.1 only
    server_key: str


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(directory, names="IP:127.0.0.1"):
    """A new CA and a server certificate for `names` (a subjectAltName
    list; by default only IP 127.0.0.1)."""
    os.makedirs(directory, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=torvane test authority", "-keyout", "ca.key",
             "-out", "ca.pem", cwd=directory)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", "server.key", "-out", "server.csr", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(f"subjectAltName = {names}\nbasicConstraints = CA:FALSE\n"
                "extendedKeyUsage = serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
             "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
             "server.ext", "-out", "server.pem", cwd=directory)
    ca_dir = os.path.join(directory, "ca-dir")
    os.makedirs(ca_dir, exist_ok=True)
    subject_hash = subprocess.run(
        ["openssl", "x509", "-hash", "-noout", "-in", "ca.pem"], cwd=directory,
        check=True, capture_output=True, text=True).stdout.strip()
    os.symlink(os.path.join(directory, "ca.pem"),
               os.path.join(ca_dir, subject_hash + ".0"))
    return Certificates(os.path.join(directory, "ca.pem"), ca_dir,
                        os.path.join(directory, "server.pem"),
                        os.path.join(directory, "server.key"))


class Tunnel:
    """stunnel accepting TLS on 127.0.0.1:port, forwarding to target_port."""

    def __init__(self, directory, certs, target_port, options=""):
        self.process = None
        log_path = os.path.join(directory, "stunnel.log")
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(directory, "stunnel.conf")
            with open(config, "w") as f:
                f.write("foreground = yes\npid =\n"
                        f"output = {log_path}\n"
                        "[https]\n"
                        f"accept = 127.0.0.1:{self.port}\n"
                        f"connect = 127.0.0.1:{target_port}\n"
                        f"cert = {certs.server_cert}\n"
                        f"key = {certs.server_key}\n" + options)
            self.process = subprocess.Popen(
                ["stunnel4", config], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for_port(self.port, self.process):
                return
            stop_process(self.process)
        raise RuntimeError(f"stunnel did not start; see {log_path}")

    def url(self, query="", host="127.0.0.1"):
        return f"https://{host}:{self.port}/" + (f"?{query}" if query else "")

    def stop(self):
        stop_process(self.process)
        self.process = None
