// csocket_shutdown - stop both directions of a connection, keep the descriptor
//
// A dialogue that has lost step with its peer (a reply not read to its end)
// must not send anything more: a later reply would be taken for the answer to
// the wrong command. Shutting the connection down makes every later send fail
// and every later receive return 0 at once, while the descriptor stays open
// until the ordinary csocket_close.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
static constexpr int both_directions = SHUT_RDWR;
#else
static constexpr int both_directions = SD_BOTH;
#endif

int csocket_shutdown(clog_info *log, csocket *sock) {
  if (sock == nullptr || sock->fd <= 0) return -1;
  if (shutdown(sock->fd, both_directions) != 0) {
    csocket_perror(log, CLOG_ERROR, "csocket_shutdown()::shutdown()");
    return -1;
  }
  clog(log, CLOG_DEBUG, "csocket_shutdown(): connection shut down");
  return 0;
}
