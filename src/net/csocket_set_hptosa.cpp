// csocket_set_hptosa - fill the socket address from the resolved address
//
// sa has room for an IPv4 address only, so at most four bytes are copied
// whatever the host entry's length says.
#include <algorithm>
#include <cstring>

#include "net/csocket.h"
#include "support/clog.h"

int csocket_set_hptosa(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_set_hptosa(): checking parameters");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_hptosa(): socket parameter was NULL");
    return -1;
  }
  clog(log, CLOG_TRACE, "csocket_set_hptosa(): setting sock->sa from sock->hp");
  if (sock->addr != nullptr && sock->addr_len > 0) {
    size_t n = std::min(static_cast<size_t>(sock->addr_len), sizeof sock->sa.sin_addr);
    memcpy(&sock->sa.sin_addr, sock->addr, n);
  }
  sock->sa.sin_family = static_cast<decltype(sock->sa.sin_family)>(sock->addr_type);
  clog(log, CLOG_DEBUG, "csocket_set_hptosa(): sock->sa set from sock->hp info");
  return 0;
}
