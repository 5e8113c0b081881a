// csocket_read - receive once, waiting at most the record's time-out
//
// The time-out covers the whole call, signals included (csocket_wait). A
// record with a TLS session reads through it (csocket_tls_read), with the
// same time-out and results.
//
// Bytes already waiting are taken without a wait first (a pipelined reply
// usually is there in full): the wait, with its changes of the signal mask,
// is for a socket that has nothing yet.
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

int csocket_read(clog_info *log, csocket *sock, char *dest, int size) {
  clog(log, CLOG_TRACE, "csocket_read(): starting data read");
  if (dest == nullptr) {
    clog(log, CLOG_TRACE, "csocket_read(): buffer was NULL");
    return -1;
  }
  if (size < 0) size = 0;
  const long long deadline = csocket_read_deadline(sock);
  if (sock->tls != nullptr) return csocket_tls_read(log, sock, dest, size, deadline);
#ifndef _WIN32
  if (g_cfile_stop == 0) {
    auto n = recv(sock->fd, dest, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      dest[n] = '\0';
      clog(log, CLOG_DEBUG, "csocket_read(): read %d bytes", static_cast<int>(n));
      return static_cast<int>(n);
    }
    // 0 (the peer closed), an error or nothing yet: the wait below says which.
  }
#endif
  for (;;) {
    int ready = csocket_wait(sock->fd, false, deadline);
    if (ready < 0) {
      // Writing the log line may change the error; decide on the wait's own.
      const bool interrupted = csocket_interrupted();
      csocket_fail_system(sock, "waiting for data");
      csocket_perror(log, CLOG_ERROR, "csocket_read()::select():");
      if (!interrupted) return -1;
      if (!csocket_stopped(log, "csocket_read()")) continue;
      csocket_fail(sock, "stopped by a signal");
      return -1;
    }
    if (ready == 0) {
      csocket_timed_out(log, sock);
      return -1;
    }
    clog(log, CLOG_DEBUG, "csocket_read()::file descriptor ready for reading");
    auto n = recv(sock->fd, dest, static_cast<size_t>(size), 0);
    if (n >= 0) {
      dest[n] = '\0';
      clog(log, CLOG_DEBUG, "csocket_read(): read %d bytes", static_cast<int>(n));
      return static_cast<int>(n);
    }
    if (csocket_interrupted()) {
      if (!csocket_stopped(log, "csocket_read()")) continue;
      csocket_fail(sock, "stopped by a signal");
      return -1;
    }
    csocket_fail_system(sock, "receiving");
    csocket_perror(log, CLOG_ERROR, "csocket_read():read()");
    return -1;
  }
}
