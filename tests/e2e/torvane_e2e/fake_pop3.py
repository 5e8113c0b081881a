"""A scripted POP3 peer on 127.0.0.1, for the faults Dovecot will not
produce (a server that claims more messages than it lists, one that stops
sending in the middle of a message).

    peer = FakePop3([("USER", b"+OK\\r\\n"), ("PASS", b"+OK\\r\\n"), ...])
    self.addCleanup(peer.stop)
    peer.port                      # where it listens
    peer.commands()                # every command line received, in order

The greeting "+OK ready" is sent first. Each step waits for one command
line, checks it starts with the step's verb (a mismatch ends the script),
and sends the reply bytes; a reply of None stalls: nothing more is sent and
the peer just waits until the client hangs up; a reply of DROP closes the
connection at once (a server gone after receiving that command); a reply
that is a callable is given the connection and sends what it likes (a reply
too large to hold, one that never ends, a trickle): its failing send (the
client has gone) ends the connection, and when it returns the script goes
on. Commands after the script are recorded and answered with "-ERR", or
with the reply `after` gives for their verb (after={"DELE": b"+OK\\r\\n",
"QUIT": b"+OK\\r\\n"} takes any number of deletions); a reply there that is
a callable is given the command line and returns the reply bytes (a RETR
of any number).
"""

import socket
import threading

DROP = object()


class FakePop3:
    """Plays `script` on the first connection; with `sessions` (a list of
    scripts) one script per connection, in order, on the same port."""

    def __init__(self, script=None, sessions=None, after=None):
        self.sessions = [list(s) for s in sessions] if sessions else [list(script)]
        self.after = dict(after or {})
        self._commands = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def commands(self):
        with self._lock:
            return list(self._commands)

    def _serve(self):
        for script in self.sessions:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._play(conn, script)

    def _play(self, conn, script):
        with conn:
            conn.sendall(b"+OK ready\r\n")
            reader = conn.makefile("rb")
            steps = iter(script)
            while True:
                line = reader.readline()
                if not line:
                    return
                with self._lock:
                    self._commands.append(line.rstrip(b"\r\n").decode("latin-1"))
                step = next(steps, None)
                if step is None:
                    verb = line.split(b" ", 1)[0].strip().upper().decode("latin-1")
                    reply = self.after.get(verb, b"-ERR script over\r\n")
                    conn.sendall(reply(line) if callable(reply) else reply)
                    continue
                verb, reply = step
                if not line.upper().startswith(verb.encode()):
                    return
                if reply is DROP:
                    return
                if reply is None:  # stall until the client goes away
                    while reader.readline():
                        pass
                    return
                if callable(reply):
                    try:
                        reply(conn)
                    except OSError:
                        return
                    continue
                conn.sendall(reply)

    def stop(self):
        """Stops listening and waits for the script's thread to end."""
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=30)
