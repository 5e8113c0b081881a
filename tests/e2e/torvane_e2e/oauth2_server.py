"""A small OAuth2 server on 127.0.0.1 for the tests: a token endpoint with
the client-credentials, refresh-token (rotating) and authorization-code
(PKCE S256) grants, the introspection Dovecot's oauth2 passdb asks
(introspection_mode auth: GET with "Authorization: Bearer TOKEN"), and an
authorization endpoint that redirects at once, so a test can follow the
flow without a browser.

    server = OAuth2Server()                   # plain http on 127.0.0.1
    server = OAuth2Server(certs=certs)        # https with a test CA
    self.addCleanup(server.stop)
    server.add_client("app", "s3cret", user="alice")   # app-only access
    refresh = server.issue_refresh_token("app", "alice")
    server.token_url, server.introspection_url, server.authorize_url
    server.mode = "500"       # or "garbage", "slow", "refuse", "close"

Every request is recorded in server.requests (path, form) for the test to
look at. The server runs on a thread of the test process; stop() shuts it
down and joins the thread.
"""

import base64
import hashlib
import json
import secrets
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlparse


class OAuth2Server:

    def __init__(self, certs=None, lifetime=3600, rotate=True):
        self.lifetime = lifetime      # expires_in of new access tokens
        self.rotate = rotate          # a refresh grant returns a new refresh token
        self.mode = "ok"
        self.slow_seconds = 30
        self.clients = {}             # client_id -> (secret or None, app-only user)
        self.access = {}              # access token -> (user, expiry)
        self.refresh = {}             # refresh token -> (client_id, user)
        self.spent_refresh = set()    # refresh tokens rotated away
        self.inactive = False         # introspection calls every token inactive
        self.reply_delay = 0.0        # seconds between a rotation and its reply
        self.codes = {}               # code -> (client_id, user, challenge, redirect)
        self.previous = {}            # refresh token -> the one it replaced
        self.requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner._get(self)

            def do_POST(self):
                owner._post(self)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        # Introspection always over plain http on a port of its own: Dovecot
        # asks it, and need not trust the test CA.
        self.plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.plain.daemon_threads = True
        scheme = "http"
        if certs is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certs.server_cert, certs.server_key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.port = self.httpd.server_address[1]
        base = f"{scheme}://127.0.0.1:{self.port}"
        self.token_url = base + "/token"
        self.authorize_url = base + "/authorize"
        self.plain_url = f"http://127.0.0.1:{self.plain.server_address[1]}"
        self.introspection_url = self.plain_url + "/introspect"
        self.threads = [threading.Thread(target=server.serve_forever, daemon=True)
                        for server in (self.httpd, self.plain)]
        for thread in self.threads:
            thread.start()

    def stop(self):
        for server in (self.httpd, self.plain):
            server.shutdown()
            server.server_close()
        for thread in self.threads:
            thread.join(timeout=10)

    # -- what the tests set up -------------------------------------------------

    def add_client(self, client_id, secret=None, user=None):
        """A client; with `user` its client-credentials tokens log in as it."""
        self.clients[client_id] = (secret, user)

    def issue_refresh_token(self, client_id, user):
        token = "rt-" + secrets.token_urlsafe(24)
        with self.lock:
            self.refresh[token] = (client_id, user)
        return token

    def issue_access_token(self, user, lifetime=None):
        token = "at-" + secrets.token_urlsafe(24)
        with self.lock:
            self.access[token] = (user, time.time() + (lifetime if lifetime is not None
                                                        else self.lifetime))
        return token

    def revoke_all_access(self):
        with self.lock:
            self.access.clear()

    def token_requests(self):
        return [form for path, form in self.requests if path == "/token"]

    # -- the endpoints -----------------------------------------------------------

    def _reply(self, handler, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(data)))
            handler.send_header("Cache-Control", "no-store")
            for name, value in headers:
                handler.send_header(name, value)
            handler.end_headers()
            handler.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def _get(self, handler):
        url = urlparse(handler.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        with self.lock:
            self.requests.append((url.path, query))
        if url.path == "/introspect":
            header = handler.headers.get("Authorization", "")
            token = header[7:] if header.startswith("Bearer ") else query.get("token", "")
            with self.lock:
                found = self.access.get(token)
            if found is None or found[1] < time.time() or self.inactive:
                self._reply(handler, 200, {"active": False})
            else:
                self._reply(handler, 200, {"active": True, "username": found[0],
                                           "email": found[0], "scope": "mail"})
        elif url.path == "/authorize":
            client = self.clients.get(query.get("client_id", ""))
            if (client is None or query.get("response_type") != "code" or
                    query.get("code_challenge_method") != "S256" or
                    not query.get("code_challenge") or
                    not query.get("redirect_uri", "").startswith("http://127.0.0.1:")):
                self._reply(handler, 400, {"error": "invalid_request"})
                return
            code = "code-" + secrets.token_urlsafe(16)
            with self.lock:
                self.codes[code] = (query["client_id"], query.get("login_hint") or client[1],
                                    query["code_challenge"], query["redirect_uri"])
            target = query["redirect_uri"] + "?" + urlencode(
                {"code": code, "state": query.get("state", "")})
            self._reply(handler, 302, b"", "text/plain", [("Location", target)])
        else:
            self._reply(handler, 404, {"error": "not_found"})

    def _post(self, handler):
        length = int(handler.headers.get("Content-Length", "0"))
        body = handler.rfile.read(length).decode()
        form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
        path = urlparse(handler.path).path
        with self.lock:
            self.requests.append((path, form))
        if path != "/token":
            self._reply(handler, 404, {"error": "not_found"})
            return
        mode = self.mode
        if mode == "slow":
            time.sleep(self.slow_seconds)
            self._reply(handler, 503, {"error": "slow"})
            return
        if mode == "500":
            self._reply(handler, 500, b"<html>Internal Server Error</html>", "text/html")
            return
        if mode == "garbage":
            self._reply(handler, 200, b'{"access_token": "at-x", "expires_in": ', "application/json")
            return
        if mode == "close":
            handler.close_connection = True
            handler.connection.close()
            return
        if mode == "refuse":
            self._reply(handler, 400, {"error": "invalid_grant",
                                       "error_description": "AADSTS70000: the grant is not valid"})
            return
        client = self.clients.get(form.get("client_id", ""))
        if client is None or (client[0] is not None and form.get("client_secret") != client[0]):
            self._reply(handler, 401, {"error": "invalid_client",
                                       "error_description": "client authentication failed"})
            return
        grant = form.get("grant_type")
        reply = {"token_type": "Bearer", "expires_in": self.lifetime}
        if grant == "client_credentials" and client[1] is not None:
            reply["access_token"] = self.issue_access_token(client[1])
        elif grant == "refresh_token":
            with self.lock:
                owner = self.refresh.get(form.get("refresh_token", ""))
            if owner is None or owner[0] != form["client_id"]:
                self._reply(handler, 400, {"error": "invalid_grant",
                                           "error_description": "the refresh token is not valid"})
                return
            reply["access_token"] = self.issue_access_token(owner[1])
            if self.rotate:
                # The token used is spent, and so is the one it replaced: a
                # rotated-away token stays good only until its successor is
                # first used (a client killed before it saved the successor
                # can still come back with the one it has).
                with self.lock:
                    previous = self.previous.pop(form["refresh_token"], None)
                    if previous is not None:
                        self.refresh.pop(previous, None)
                        self.spent_refresh.add(previous)
                new = self.issue_refresh_token(owner[0], owner[1])
                with self.lock:
                    self.previous[new] = form["refresh_token"]
                reply["refresh_token"] = new
                time.sleep(self.reply_delay)  # rotated already: a kill here is the risk
        elif grant == "authorization_code":
            with self.lock:
                found = self.codes.pop(form.get("code", ""), None)
            verifier = form.get("code_verifier", "")
            challenge = base64.urlsafe_b64encode(
                hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if (found is None or found[0] != form["client_id"] or found[2] != challenge or
                    found[3] != form.get("redirect_uri")):
                self._reply(handler, 400, {"error": "invalid_grant",
                                           "error_description": "the code is not valid"})
                return
            reply["access_token"] = self.issue_access_token(found[1])
            reply["refresh_token"] = self.issue_refresh_token(found[0], found[1])
        else:
            self._reply(handler, 400, {"error": "unsupported_grant_type"})
            return
        self._reply(handler, 200, reply)
