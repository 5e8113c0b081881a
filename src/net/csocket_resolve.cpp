// csocket_resolve - resolve the server name once, at setup
//
// getaddrinfo gives every address of the name, IPv6 ones included, in the
// order the system prefers (RFC 6724 and gai.conf on Linux); they are copied
// into the record at once, so the list the resolver made is released here and
// csocket_connect later walks the copies in the same order.
#include <cstdlib>
#include <cstring>

#include "net/csocket_internal.h"
#include "support/clog.h"
#include "support/portable.h"

#ifndef _WIN32
#include <netdb.h>
#endif

// The resolver's reason for result `code`.
static const char *resolver_text(int code) {
#ifdef _WIN32
  return gai_strerrorA(code);
#else
  return gai_strerror(code);
#endif
}

static void release_addresses(csocket *sock) {
  if (sock->addrs != nullptr) {
    explicit_bzero(sock->addrs, static_cast<size_t>(sock->addr_count) * sizeof(csocket_address));
    free(sock->addrs);
  }
  sock->addrs = nullptr;
  sock->addr_count = 0;
  sock->addr_at = 0;
}

int csocket_resolve(clog_info *log, csocket *sock, const char *server) {
  clog(log, CLOG_TRACE, "csocket_resolve(): checking parameters");
  if (server == nullptr) {
    clog(log, CLOG_ERROR, "csocket_resolve(): server was NULL");
    return -1;
  }
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_resolve(): sock was NULL");
    return -1;
  }
  clog(log, CLOG_TRACE, "csocket_resolve(): searching for %s", server);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int code = getaddrinfo(server, nullptr, &hints, &found);
  if (code != 0) {
    clog(log, CLOG_ERROR, "csocket_resolve()::getaddrinfo(%s): %s", server, resolver_text(code));
    csocket_fail(sock, "name look-up of %s: %s", server, resolver_text(code));
    return -1;
  }
  int count = 0;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addr != nullptr &&
        a->ai_addrlen <= sizeof(sockaddr_storage))
      ++count;
  auto *copies = count > 0 ? static_cast<csocket_address *>(
                                 calloc(static_cast<size_t>(count), sizeof(csocket_address)))
                           : nullptr;
  if (count == 0 || copies == nullptr) {
    freeaddrinfo(found);
    if (count == 0)
      clog(log, CLOG_ERROR, "csocket_resolve()::getaddrinfo(%s): %s", server,
           "no IPv4 or IPv6 address");
    else
      clog_perror(log, CLOG_ERROR, "csocket_resolve()::calloc()");
    csocket_fail(sock, "name look-up of %s: %s", server,
                 count == 0 ? "no IPv4 or IPv6 address" : "out of memory");
    return -1;
  }
  int n = 0;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addr == nullptr ||
        a->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    memcpy(&copies[n].sa, a->ai_addr, a->ai_addrlen);
    copies[n].len = static_cast<socklen_t>(a->ai_addrlen);
    ++n;
  }
  freeaddrinfo(found);
  release_addresses(sock);
  sock->addrs = copies;
  sock->addr_count = count;
  for (int i = 0; i < count; ++i) {
    char text[64];
    csocket_address_text(copies[i].sa, copies[i].len, text, sizeof text);
    clog(log, CLOG_TRACE, "csocket_resolve(): address %d of %s: %s", i + 1, server, text);
  }
  clog(log, CLOG_DEBUG, "csocket_resolve(): success, returning");
  return 0;
}
