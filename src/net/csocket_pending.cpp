// csocket_pending - whether the peer has sent anything not yet read
//
// Looked at before a command goes out: in a dialogue where every command
// gets one reply, bytes waiting then belong to no command. A TLS peer may
// send protocol records of its own (session tickets) that carry no data;
// peeking through the TLS session handles those and reports data only.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif
#include <openssl/err.h>

int csocket_pending(clog_info *log, csocket *sock) {
  if (sock->tls != nullptr) {
    SSL *ssl = sock->tls->ssl;
    if (SSL_pending(ssl) > 0) return 1;
    if (csocket_wait(sock->fd, false, 0) != 1) return 0;
    char peeked = 0;
    ERR_clear_error();
    int n = 0;
    {
      csocket_sigpipe_blocked guard;  // a read may have to write (key update)
      n = SSL_peek(ssl, &peeked, 1);  // the descriptor is non-blocking under TLS
    }
    if (n > 0) return 1;
    ERR_clear_error();
    return 0;
  }
  if (csocket_wait(sock->fd, false, 0) != 1) return 0;
  char peeked = 0;
  auto n = recv(sock->fd, &peeked, 1, MSG_PEEK);
  clog(log, CLOG_TRACE, "csocket_pending(): %d bytes waiting", n > 0 ? 1 : 0);
  return n > 0 ? 1 : 0;
}
