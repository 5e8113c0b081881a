// clmtp_destroy - send what is pending, close the connection, release
#include "net/clmtp.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

void clmtp_destroy(clmtp **p) {
  if (p == nullptr || *p == nullptr) return;
  clmtp *s = *p;
  if (s->lost == 0) (void)clmtp_flush(nullptr, s);
  if (s->fd != static_cast<csocket_fd>(-1) && s->source == nullptr) {
#ifdef _WIN32
    closesocket(s->fd);
#else
    close(s->fd);
#endif
  }
  delete s;
  *p = nullptr;
}
