// csocket_close - close the socket, once
//
// fd 0 means nothing is open and -1 means a close already failed; both come
// back without a system call, so closing twice is harmless. A TLS session
// is ended first, so that the server sees a clean close_notify.
//
// A close that a signal cuts short is not repeated: on Linux the descriptor
// is released whatever close(2) returns (POSIX leaves its state unspecified),
// and by the time a second call ran its number could already name a file
// another thread has opened. That outcome counts as closed.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <unistd.h>
#endif

static int close_descriptor(csocket_fd fd) {
#ifdef _WIN32
  return closesocket(fd);
#else
  return close(fd);
#endif
}

int csocket_close(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_close(): closing socket");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_close(): sock was NULL");
    return -1;
  }
  csocket_tls_end(log, sock);
  if (static_cast<long long>(sock->fd) <= 0) return static_cast<int>(sock->fd);
  if (close_descriptor(sock->fd) == 0 || csocket_interrupted()) {
    clog(log, CLOG_DEBUG, "csocket_close(): socket closed");
    sock->fd = 0;
    return 0;
  }
  csocket_perror(log, CLOG_ERROR, "csocket_close()::close()");
  sock->fd = static_cast<csocket_fd>(-1);
  return -1;
}
