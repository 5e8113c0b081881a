// csocket_address_text - an address as numeric text for the log
#include "net/csocket_internal.h"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <cstdio>

void csocket_address_text(const sockaddr_storage &sa, socklen_t len, char *out, size_t size) {
  if (size == 0) return;
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&sa), len, out, static_cast<socklen_t>(size),
                  nullptr, 0, NI_NUMERICHOST) != 0)
    snprintf(out, size, "?");
}
