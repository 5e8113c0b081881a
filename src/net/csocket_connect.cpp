// csocket_connect - connect the socket to the resolved address
//
// No time-out of its own: the system's connect limit applies.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

int csocket_connect(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_connect(): trying to connect");
  if (connect(sock->fd, reinterpret_cast<const sockaddr *>(&sock->sa), sizeof sock->sa) != 0) {
    csocket_perror(log, CLOG_ERROR, "csocket_connect()::connect()");
    return -1;
  }
  clog(log, CLOG_DEBUG, "csocket_connect(): connection was successful");
  return 0;
}
