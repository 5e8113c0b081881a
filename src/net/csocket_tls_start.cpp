// csocket_tls_start - TLS client handshake with certificate checks
//
// The chain is checked against the configured CA file or directory, or the
// system's trust store when neither is set (OpenSSL's default paths on
// Linux, the ROOT certificate store on Windows); the certificate must name the
// host the connection was made for (its DNS name, or its address when the
// host is given as one). Nothing but a verify level of 0 turns the checks
// off, and that is said on every session it applies to. The handshake runs
// on a non-blocking descriptor so that the read time-out bounds it too.
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/raii.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#endif
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool is_address(const char *host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host, bytes) == 1 || inet_pton(AF_INET6, host, bytes) == 1;
}

// Trust anchors and peer checks of the context; -1 (logged) when the
// configured CA file or directory cannot be loaded.
int set_trust(clog_info *log, SSL_CTX *ctx, const csocket_tls_settings &settings) {
  if (settings.verify == 0) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return 0;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const bool configured = settings.cainfo != nullptr || settings.capath != nullptr;
#ifdef _WIN32
  if (!configured) return csocket_tls_system_trust(log, ctx);
#endif
  if (configured ? SSL_CTX_load_verify_locations(ctx, settings.cainfo, settings.capath) == 1
                 : SSL_CTX_set_default_verify_paths(ctx) == 1)
    return 0;
  const char *reason = ERR_reason_error_string(ERR_peek_error());
  clog(log, CLOG_ERROR, "csocket_tls_start(): could not load the trusted certificates (%s%s%s): %s",
       settings.cainfo != nullptr ? settings.cainfo : "",
       settings.cainfo != nullptr && settings.capath != nullptr ? ", " : "",
       settings.capath != nullptr ? settings.capath : "",
       reason != nullptr ? reason : "unknown TLS error");
  ERR_clear_error();
  return -1;
}

// The name the certificate must carry, and the name sent for virtual hosts.
// -1 when the TLS library refuses them.
int set_peer_name(SSL *ssl, const csocket_tls_settings &settings) {
  if (is_address(settings.host))
    return settings.verify == 0 ||
                   X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), settings.host) == 1
               ? 0
               : -1;
  if (SSL_set_tlsext_host_name(ssl, settings.host) != 1) return -1;
  return settings.verify == 0 || SSL_set1_host(ssl, settings.host) == 1 ? 0 : -1;
}

// Makes the descriptor non-blocking for the session's lifetime; false when
// the system refuses (logged).
bool set_nonblocking(clog_info *log, csocket *sock) {
#ifdef _WIN32
  u_long on = 1;
  if (ioctlsocket(sock->fd, FIONBIO, &on) == 0) return true;
  csocket_perror(log, CLOG_ERROR, "csocket_tls_start()::ioctlsocket():");
#else
  const int flags = fcntl(sock->fd, F_GETFL);
  if (flags >= 0 && fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) == 0) return true;
  clog_perror(log, CLOG_ERROR, "csocket_tls_start()::fcntl()");
#endif
  return false;
}

// Runs the handshake to its end within the record's time-out: 1 done, 0
// timed out, -1 failed (result in *result).
int handshake(csocket *sock, SSL *ssl, int *result) {
  const long long deadline = csocket_read_deadline(sock);
  for (;;) {
    ERR_clear_error();
    {
      csocket_sigpipe_blocked guard;
      *result = SSL_connect(ssl);
    }
    if (*result == 1) return 1;
    const int error = SSL_get_error(ssl, *result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
    int ready = csocket_wait(sock->fd, error == SSL_ERROR_WANT_WRITE, deadline);
    if (ready < 0 && errno == EINTR && g_cfile_stop == 0) continue;
    if (ready <= 0) return ready;
  }
}

}  // namespace

int csocket_tls_start(clog_info *log, csocket *sock, const csocket_tls_settings &settings) {
  const char *host = settings.host != nullptr ? settings.host : "";
  clog(log, CLOG_TRACE, "csocket_tls_start(): starting TLS with %s", host);
  torvane::owned<csocket_tls, csocket_tls_destroy> tls(
      static_cast<csocket_tls *>(calloc(1, sizeof(csocket_tls))));
  if (tls == nullptr) {
    clog_perror(log, CLOG_ERROR, "csocket_tls_start()::malloc()");
    return -1;
  }
  ERR_clear_error();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (tls->ctx == nullptr || SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION) != 1 ||
      set_trust(log, tls->ctx, settings) != 0) {
    if (tls->ctx == nullptr) clog(log, CLOG_ERROR, "csocket_tls_start(): no TLS context");
    return -1;
  }
  SSL_CTX_set_options(tls->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(tls->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  tls->ssl = SSL_new(tls->ctx);
  if (tls->ssl == nullptr || SSL_set_fd(tls->ssl, static_cast<int>(sock->fd)) != 1 ||
      set_peer_name(tls->ssl, settings) != 0) {
    clog(log, CLOG_ERROR, "csocket_tls_start(): could not set up the TLS session for %s", host);
    return -1;
  }
  if (settings.verify == 0)
    clog(log, CLOG_WARN,
         "csocket_tls_start(): certificate checks are off (ssl verify 0): %s is not "
         "authenticated",
         host);
  if (!set_nonblocking(log, sock)) return -1;
  int result = 0;
  int done = handshake(sock, tls->ssl, &result);
  if (done != 1) {
    char reason[256] = "timed out";
    if (done < 0) csocket_tls_reason(tls->ssl, result, reason, sizeof reason);
    clog(log, CLOG_ERROR, "csocket_tls_start(): TLS handshake with %s failed: %s", host, reason);
    csocket_fail(sock, "TLS handshake failed: %s", reason);
    return -1;
  }
  sock->tls = tls.release();
  clog(log, CLOG_DEBUG, "csocket_tls_start(): %s with %s, %s, certificate %s",
       SSL_get_version(sock->tls->ssl), host, SSL_get_cipher_name(sock->tls->ssl),
       settings.verify == 0 ? "not checked" : "verified");
  return 0;
}
