// csocket_free - wipe and release a socket record
//
// The address copies are zeroed before it goes back to the allocator so that no
// trace of the peer stays in freed memory; the descriptor is the caller's to
// close beforehand.
#include <cstdlib>
#include <cstring>

#include "net/csocket_internal.h"
#include "support/clog.h"
#include "support/portable.h"

void csocket_free(clog_info *log, csocket *sock) {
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
