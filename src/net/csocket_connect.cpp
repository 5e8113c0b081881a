// csocket_connect - connect the socket, trying each resolved address in turn
//
// No time-out of its own: the system's connect limit applies to each
// address, cut short by the end of the session (end_by) when one is set. An
// address that refuses (or cannot be reached, or whose family the system
// lacks) gives way to the next one, each on a fresh socket, as mail software
// does with the addresses of a host; the failure of the last one tried is
// the failure of the call.
#include <cerrno>
#include <cstdio>

#include "net/csocket_internal.h"
#include "support/clog.h"

#ifdef _WIN32
#define close_descriptor closesocket
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#define close_descriptor close
#endif

// connect() on fd, waiting no longer than end_by. 0 connected; -1 with the
// system's reason set (ETIMEDOUT once end_by has passed). Windows reports a
// failed connect apart from writability, so it connects as the system lets
// it there.
static int connect_until(clog_info *log, csocket *sock) {
  const auto *sa = reinterpret_cast<const sockaddr *>(&sock->sa);
#ifdef _WIN32
  (void)log;
  return connect(sock->fd, sa, sock->sa_len);
#else
  if (sock->end_by == 0) return connect(sock->fd, sa, sock->sa_len);
  const int flags = fcntl(sock->fd, F_GETFL);
  if (flags < 0 || fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int result = connect(sock->fd, sa, sock->sa_len);
  while (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const int ready = csocket_wait(sock->fd, true, sock->end_by);
    if (ready == 0) {
      clog(log, CLOG_ERROR, "csocket_connect(): the time limit of the session has passed");
      errno = ETIMEDOUT;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR && !csocket_stopped(log, "csocket_connect()")) continue;
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) break;
    errno = error;
    result = error == 0 ? 0 : -1;
    break;
  }
  const int reason = errno;
  fcntl(sock->fd, F_SETFL, flags);
  errno = reason;
  return result;
#endif
}

// Logs why the address in sa failed, naming it, before the next is tried.
static void give_way(clog_info *log, csocket *sock, const char *call) {
  char address[64];
  csocket_address_text(sock->sa, sock->sa_len, address, sizeof address);
  char text[160];
  snprintf(text, sizeof text, "csocket_connect()::%s %s port %d, trying the next address:", call,
           address, static_cast<int>(sock->port));
  csocket_fail_system(sock, "connect");
  csocket_perror(log, CLOG_WARN, text);
}

int csocket_connect(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_connect(): trying to connect");
  for (;;) {
    bool open = static_cast<long long>(sock->fd) > 0;
    if (open && connect_until(log, sock) == 0) break;
    bool last = sock->addr_at + 1 >= sock->addr_count;
    if (open && last) {
      csocket_fail_system(sock, "connect");
      csocket_perror(log, CLOG_ERROR, "csocket_connect()::connect()");
      return -1;
    }
    if (last) {
      clog(log, CLOG_ERROR, "csocket_connect(): failed, no address left to try");
      if (sock->failure[0] == '\0') csocket_fail(sock, "connect: no address left to try");
      return -1;
    }
    if (open) {
      give_way(log, sock, "connect()");
      close_descriptor(sock->fd);  // never connected: nothing to lose, nothing to report
      sock->fd = 0;
    }
    // A socket that cannot be made (logged WARN) leaves fd 0: the next turn
    // goes on with the address after it.
    (void)csocket_socket_at(log, sock, sock->addr_at + 1, CLOG_WARN);
  }
  clog(log, CLOG_DEBUG, "csocket_connect(): connection was successful");
  return 0;
}
