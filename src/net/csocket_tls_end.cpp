// csocket_tls_end - end and release a record's TLS session
//
// One close_notify is sent when the descriptor is still open; the peer's
// answer is not waited for, as the connection is closed next.
#include <cstdlib>

#include "net/csocket_internal.h"
#include "support/clog.h"

#include <openssl/err.h>

void csocket_tls_end(clog_info *log, csocket *sock) {
  csocket_tls *tls = sock->tls;
  if (tls == nullptr) return;
  sock->tls = nullptr;
  if (static_cast<long long>(sock->fd) > 0) {
    csocket_sigpipe_blocked guard;
    SSL_shutdown(tls->ssl);
    ERR_clear_error();
  }
  csocket_tls_destroy(&tls);
  clog(log, CLOG_DEBUG, "csocket_tls_end(): TLS session ended");
}
