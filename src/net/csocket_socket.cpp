// csocket_socket - create the (not yet connected) socket for the first address
//
// csocket_connect makes the sockets for the addresses after the first
// through csocket_socket_at when an earlier one does not connect.
#include <cstring>

#include "net/csocket_internal.h"
#include "support/clog.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

int csocket_socket_at(clog_info *log, csocket *sock, int index, int level) {
  if (index < 0 || index >= sock->addr_count || sock->addrs == nullptr) {
    clog(log, CLOG_ERROR, "csocket_socket(): no address to connect to");
    return -1;
  }
  const csocket_address &address = sock->addrs[index];
  memcpy(&sock->sa, &address.sa, sizeof sock->sa);
  sock->sa_len = address.len;
  sock->addr_at = index;
  if (sock->sa.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6 *>(&sock->sa)->sin6_port = htons(sock->port);
  else
    reinterpret_cast<sockaddr_in *>(&sock->sa)->sin_port = htons(sock->port);
  sock->fd = socket(sock->sa.ss_family, sock->type, 0);
#ifdef _WIN32
  if (sock->fd == INVALID_SOCKET) {
    sock->fd = 0;
#else
  if (sock->fd < 0) {
    // A failed creation leaves "nothing open" so that a later close makes no
    // system call on the -1.
    sock->fd = 0;
#endif
    csocket_perror(log, level, "csocket_socket()::socket()");
    return -1;
  }
  clog(log, CLOG_DEBUG, "csocket_socket()::socket() returned %d", static_cast<int>(sock->fd));
  return 0;
}

int csocket_socket(clog_info *log, csocket *sock) {
  clog(log, CLOG_TRACE, "csocket_socket(): initializing socket");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_socket(): socket parameter was NULL");
    return -1;
  }
  if (csocket_socket_at(log, sock, 0, CLOG_FATAL) != 0) return -1;
  clog(log, CLOG_TRACE, "csocket_socket(): finished initializing socket");
  return 0;
}
