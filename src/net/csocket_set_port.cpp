// csocket_set_port - store the peer's port in the socket address
#include "net/csocket.h"
#include "support/clog.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

// Converts the port from host to network byte order, so 25 is stored as the bytes 0x00 0x19, and
// leaves the address family and IP address alone.
int csocket_set_port(clog_info *log, csocket *sock, uint16_t port) {
  clog(log, CLOG_TRACE, "csocket_set_port(): checking parameters");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_port(): sock was NULL");
    return -1;
  }
  sock->sa.sin_port = htons(port);
  clog(log, CLOG_DEBUG, "csocket_set_port(): port set to %d", static_cast<int>(port));
  return 0;
}
