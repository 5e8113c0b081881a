// clmtp_new - a session on one accepted connection
#include <new>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "net/clmtp.h"

clmtp *clmtp_new(csocket_fd fd, int timeout, int data_timeout) {
  auto *s = new (std::nothrow) clmtp{};
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->timeout = timeout;
  s->data_timeout = data_timeout;
#ifndef _WIN32
  // A client that stops reading must not hold a reply's send for ever.
  if (fd >= 0) {
    timeval limit{};
    limit.tv_sec = timeout > 0 ? timeout : 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
#endif
  return s;
}
