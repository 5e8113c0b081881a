// csocket_connect - connect the socket, trying each resolved address in turn
//
// No time-out of its own: the system's connect limit applies to each
// address. An address that refuses (or cannot be reached, or whose family
// the system lacks) gives way to the next one, each on a fresh socket, as
// mail software does with the addresses of a host; the failure of the last
// one tried is the failure of the call.
#include <cstdio>

#include "net/csocket_internal.h"
#include "support/clog.h"

#ifdef _WIN32
#define close_descriptor closesocket
#else
#include <sys/socket.h>
#include <unistd.h>
#define close_descriptor close
#endif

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
    if (open && connect(sock->fd, reinterpret_cast<const sockaddr *>(&sock->sa), sock->sa_len) == 0)
      break;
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
