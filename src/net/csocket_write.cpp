// csocket_write - send a whole buffer
//
// send() may take only part of the bytes; the rest follows in further sends.
// MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE failure
// instead of a SIGPIPE that would end the process. A record with a TLS
// session writes through it (csocket_tls_write).
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
static constexpr int send_flags = MSG_NOSIGNAL;
#else
static constexpr int send_flags = 0;
#endif

int csocket_write(clog_info *log, csocket *sock, const char *bytes, int size) {
  clog(log, CLOG_TRACE, "csocket_write(): starting data write");
  if (bytes == nullptr) {
    clog(log, CLOG_TRACE, "csocket_write(): buffer was NULL");
    return -1;
  }
  if (size < 0) return -1;
  if (sock->tls != nullptr) return csocket_tls_write(log, sock, bytes, size);
  int sent = 0;
  while (sent < size) {
    auto n = send(sock->fd, bytes + sent, static_cast<size_t>(size - sent), send_flags);
    if (n < 0) {
      if (csocket_interrupted() && !csocket_stopped(log, "csocket_write()")) continue;
      csocket_fail_system(sock, "sending");
      csocket_perror(log, CLOG_ERROR, "csocket_write():send()");
      return -1;
    }
    sent += static_cast<int>(n);
  }
  clog(log, CLOG_DEBUG, "csocket_write(): wrote %d bytes", size);
  return size;
}
