// clmtp_unlisten - close a listening socket, removing a Unix socket's path
#include "net/clmtp.h"

#ifndef _WIN32
#include <unistd.h>
#endif

void clmtp_unlisten(csocket_fd listener, const char *address) {
#ifdef _WIN32
  (void)address;
  if (listener != static_cast<csocket_fd>(-1)) closesocket(listener);
#else
  if (listener < 0) return;
  close(listener);
  if (address != nullptr && address[0] == '/') unlink(address);
#endif
}
