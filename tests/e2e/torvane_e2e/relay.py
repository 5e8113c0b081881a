"""A TCP relay on 127.0.0.1 that records every byte it forwards, to show
what crossed the network (for a TLS session: only ciphertext).

    relay = Relay(target_port)
    self.addCleanup(relay.stop)
    relay.port                  # connect here instead of target_port
    relay.captured()            # bytes client->server + server->client
"""

import socket
import threading


class Relay:
    def __init__(self, target_port):
        self.target_port = target_port
        self._data = bytearray()
        self._lock = threading.Lock()
        self._listener = socket.socket()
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
            for a, b in ((client, server), (server, client)):
                t = threading.Thread(target=self._pump, args=(a, b), daemon=True)
                t.start()
                self._threads.append(t)

    def _pump(self, source, sink):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                with self._lock:
                    self._data += chunk
                sink.sendall(chunk)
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
