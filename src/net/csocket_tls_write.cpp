// csocket_tls_write - csocket_write through the TLS session
//
// Partial writes are allowed, so the loop goes on from where the library
// stopped; a peer that takes nothing for a whole time-out fails the write
// rather than holding the run.
#include "net/csocket_internal.h"
#include "support/clog.h"

#include <openssl/err.h>

#include <cerrno>

int csocket_tls_write(clog_info *log, csocket *sock, const char *bytes, int size) {
  SSL *ssl = sock->tls->ssl;
  const long long deadline = csocket_deadline(sock->timeout);
  int sent = 0;
  while (sent < size) {
    ERR_clear_error();
    int n = 0;
    {
      csocket_sigpipe_blocked guard;
      n = SSL_write(ssl, bytes + sent, size - sent);
    }
    if (n > 0) {
      sent += n;
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int ready = csocket_wait(sock->fd, error == SSL_ERROR_WANT_WRITE, deadline);
      if (ready > 0 || (ready < 0 && errno == EINTR && !csocket_stopped(log, "csocket_write()")))
        continue;
      if (ready == 0) {
        csocket_fail(sock, "sending: the server took nothing for %d seconds", sock->timeout);
        clog(log, CLOG_ERROR, "csocket_write(): TLS: the server took nothing for %d seconds",
             sock->timeout);
      } else {
        csocket_fail_system(sock, "sending");
        clog_perror(log, CLOG_ERROR, "csocket_write()::select():");
      }
      return -1;
    }
    char reason[256];
    csocket_tls_reason(ssl, n, reason, sizeof reason);
    clog(log, CLOG_ERROR, "csocket_write(): TLS: %s", reason);
    csocket_fail(sock, "TLS: %s", reason);
    return -1;
  }
  clog(log, CLOG_DEBUG, "csocket_write(): wrote %d bytes", size);
  return size;
}
