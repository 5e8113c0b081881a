// csocket_set_port - store the peer's port for every address tried
#include "net/csocket.h"
#include "support/clog.h"

int csocket_set_port(clog_info *log, csocket *sock, uint16_t port) {
  clog(log, CLOG_TRACE, "csocket_set_port(): checking parameters");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_port(): sock was NULL");
    return -1;
  }
  sock->port = port;
  clog(log, CLOG_DEBUG, "csocket_set_port(): port set to %d", static_cast<int>(port));
  return 0;
}
