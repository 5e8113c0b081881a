// csocket_tls_read - csocket_read through the TLS session
//
// The TLS library may hold decrypted bytes that the socket no longer shows
// as readable, and a readable socket may hold only part of a record, so the
// wait follows what the library asks for (read or write readiness) until it
// hands out bytes, the peer closes, or the deadline passes.
#include "net/csocket_internal.h"
#include "support/clog.h"

#include <openssl/err.h>

#include <cerrno>

int csocket_tls_read(clog_info *log, csocket *sock, char *dest, int size, long long deadline) {
  SSL *ssl = sock->tls->ssl;
  for (;;) {
    ERR_clear_error();
    int n = 0;
    {
      csocket_sigpipe_blocked guard;  // a read may have to write (key update)
      n = SSL_read(ssl, dest, size);
    }
    if (n > 0) {
      dest[n] = '\0';
      clog(log, CLOG_DEBUG, "csocket_read(): read %d bytes", n);
      return n;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN || size == 0) {
      dest[0] = '\0';
      clog(log, CLOG_DEBUG, "csocket_read(): read 0 bytes");
      return 0;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int ready = csocket_wait(sock->fd, error == SSL_ERROR_WANT_WRITE, deadline);
      if (ready < 0) {
        const int wait_error = errno;
        csocket_fail_system(sock, "waiting for data");
        clog_perror(log, CLOG_ERROR, "csocket_read()::select():");
        if (wait_error != EINTR) return -1;
        if (!csocket_stopped(log, "csocket_read()")) continue;
        csocket_fail(sock, "stopped by a signal");
        return -1;
      }
      if (ready == 0) {
        csocket_timed_out(log, sock);
        return -1;
      }
      continue;
    }
    char reason[256];
    csocket_tls_reason(ssl, n, reason, sizeof reason);
    clog(log, CLOG_ERROR, "csocket_read(): TLS: %s", reason);
    csocket_fail(sock, "TLS: %s", reason);
    return -1;
  }
}
