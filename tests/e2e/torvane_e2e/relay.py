"""A TCP relay on 127.0.0.1 that records every byte it forwards, to show
what crossed the network (for a TLS session: only ciphertext).

    relay = Relay(target_port)
    self.addCleanup(relay.stop)
    relay.port                  # connect here instead of target_port
    relay.captured()            # bytes client->server + server->client
    Relay(target_port, rate=N)  # forwards client->server at about N bytes/s:
                                # a slow link in front of a real server
"""

import socket
import threading
import time

RATE_CHUNK = 16384


class Relay:
    def __init__(self, target_port, rate=None):
        self.target_port = target_port
        self.rate = rate
        self._data = bytearray()
        self._lock = threading.Lock()
        self._listener = socket.socket()
        if rate:
            # Little kernel buffering on the slow side: the client's upload
            # then lasts about as long as the link takes.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                      RATE_CHUNK * 4)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        self._threads = []
        self._sockets = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def captured(self):
        with self._lock:
            return bytes(self._data)

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            self._sockets += [client, server]
            for a, b, rate in ((client, server, self.rate),
                               (server, client, None)):
                t = threading.Thread(target=self._pump, args=(a, b, rate),
                                     daemon=True)
                t.start()
                self._threads.append(t)

    def _pump(self, source, sink, rate=None):
        try:
            while True:
                chunk = source.recv(RATE_CHUNK if rate else 65536)
                if not chunk:
                    break
                with self._lock:
                    self._data += chunk
                sink.sendall(chunk)
                if rate:
                    time.sleep(len(chunk) / rate)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._accepting.join(timeout=10)
        for t in self._threads:
            t.join(timeout=10)
        for s in self._sockets:
            s.close()
