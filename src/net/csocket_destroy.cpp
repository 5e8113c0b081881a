// csocket_destroy - close, wipe and release a socket record
//
// A socket still open is closed first (csocket_close: TLS ends with a
// close_notify). The address copies are zeroed before they go back to the
// allocator so that no trace of the peer stays in freed memory.
#include <cstdlib>
#include <cstring>

#include "net/csocket_internal.h"
#include "support/clog.h"
#include "support/portable.h"

void csocket_destroy(clog_info *log, csocket **p) {
  if (p == nullptr) return;
  csocket *sock = *p;
  *p = nullptr;
  if (sock != nullptr) csocket_close(log, sock);
  clog(log, CLOG_TRACE, "csocket_free(): free'ing malloc'd socket memory");
  if (sock != nullptr) {
    sock->fd = 0;  // a TLS session still there is released without a word to the peer
    csocket_tls_end(log, sock);
    sock->type = 0;
    if (sock->addrs != nullptr) {
      explicit_bzero(sock->addrs, static_cast<size_t>(sock->addr_count) * sizeof(csocket_address));
      free(sock->addrs);
      sock->addrs = nullptr;
    }
    sock->addr_count = 0;
    explicit_bzero(&sock->sa, sizeof sock->sa);
    free(sock);
  }
  clog(log, CLOG_TRACE, "csocket_free(): finished free'ing malloc'd socket memory");
}
