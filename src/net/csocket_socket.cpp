// csocket_socket - create the (not yet connected) socket
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

int csocket_socket(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_socket(): initializing socket");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_socket(): socket parameter was NULL");
    return -1;
  }
  sock->fd = socket(sock->sa.sin_family, sock->type, 0);
#ifdef _WIN32
  if (sock->fd == INVALID_SOCKET) {
    sock->fd = 0;
#else
  if (sock->fd < 0) {
    // A failed creation leaves "nothing open" so that a later close makes no
    // system call on the -1.
    sock->fd = 0;
#endif
    csocket_perror(log, CLOG_FATAL, "csocket_socket()::socket()");
    return -1;
  }
  clog(log, CLOG_DEBUG, "csocket_socket()::socket() returned %d", static_cast<int>(sock->fd));
  clog(log, CLOG_TRACE, "csocket_socket(): finished initializing socket");
  return 0;
}
