// csocket_gethostbyname - resolve the server name once, at setup
//
// The resolver's host entry is static and overwritten by the next look-up,
// so the first address is copied into the record at once; the connection
// made later uses that copy.
#include <cstdlib>
#include <cstring>

#include "net/csocket.h"
#include "support/clog.h"
#include "support/portable.h"

int csocket_gethostbyname(clog_info *log, csocket *sock, const char *server) {
  clog(log, CLOG_TRACE, "csocket_gethostbyname(): checking parameters");
  if (server == nullptr) {
    clog(log, CLOG_ERROR, "csocket_gethostbyname(): server was NULL");
    return -1;
  }
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_gethostbyname(): sock was NULL");
    return -1;
  }
  clog(log, CLOG_TRACE, "csocket_gethostbyname(): searching for %s", server);
  sock->hp = gethostbyname(server);
  if (sock->hp == nullptr) {
#ifdef _WIN32
    clog(log, CLOG_ERROR, "csocket_gethostbyname()::gethostbyname(%s): %d", server,
         WSAGetLastError());
#else
    clog(log, CLOG_ERROR, "csocket_gethostbyname()::gethostbyname(%s): %s", server,
         hstrerror(h_errno));
#endif
    return -1;
  }
  clog(log, CLOG_TRACE, "csocket_gethostbyname(): copying data from static src");
  const hostent *hp = sock->hp;
  if (hp->h_addr_list == nullptr || hp->h_addr_list[0] == nullptr || hp->h_length <= 0) {
    clog(log, CLOG_ERROR, "csocket_gethostbyname()::gethostbyname(%s): %s", server,
         "no address in the host entry");
    return -1;
  }
  auto *copy = static_cast<char *>(malloc(static_cast<size_t>(hp->h_length)));
  if (copy == nullptr) {
    clog_perror(log, CLOG_ERROR, "csocket_gethostbyname()::malloc()");
    return -1;
  }
  memcpy(copy, hp->h_addr_list[0], static_cast<size_t>(hp->h_length));
  if (sock->addr != nullptr) {
    if (sock->addr_len > 0) explicit_bzero(sock->addr, static_cast<size_t>(sock->addr_len));
    free(sock->addr);
  }
  sock->addr = copy;
  sock->addr_len = hp->h_length;
  sock->addr_type = hp->h_addrtype;
  clog(log, CLOG_DEBUG, "csocket_gethostbyname(): success, returning");
  return 0;
}
