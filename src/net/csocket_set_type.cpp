// csocket_set_type - choose the socket type csocket_socket creates
#include "net/csocket.h"
#include "support/clog.h"

// Records the value without interpreting it; csocket_socket passes it to socket() later, so a
// change made after that leaves the open descriptor as it is.
int csocket_set_type(clog_info *log, csocket *sock, int type) {
  clog(log, CLOG_TRACE, "csocket_set_type(): checking parameters");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_type(): sock was NULL");
    return -1;
  }
  sock->type = type;
  clog(log, CLOG_DEBUG, "csocket_set_type(): socket type set to %d", type);
  return 0;
}
