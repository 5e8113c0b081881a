// clmtp_accept - take one connection of a listening socket
//
// Several workers may wait on one listening socket: it is non-blocking, so
// the ones that lose the race for a connection get EAGAIN and wait again.
#include <cerrno>
#include <cstring>

#include "net/clmtp.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

csocket_fd clmtp_accept(clog_info *log, csocket_fd listener, int wait_ms) {
#ifdef _WIN32
  (void)log;
  (void)listener;
  (void)wait_ms;
  return static_cast<csocket_fd>(-1);
#else
  if (listener < 0) return -1;
  if (csocket_wait(listener, false, csocket_now_ms() + wait_ms) <= 0) return -1;
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
    clog(log, CLOG_ERROR, "clmtp_accept(): %s", strerror(errno));
  return -1;
#endif
}
