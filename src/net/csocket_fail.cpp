// csocket_fail, csocket_failure_or - remember why an operation failed, for the caller's report
//
// The log line of a failure is written where it happens; the caller of the
// session (which mailbox, which step) also wants the reason in a line of its
// own, so it is kept in the record until the next failure replaces it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/csocket_internal.h"

void csocket_fail(csocket *sock, const char *format, ...) {
  if (sock == nullptr) return;
  va_list args;
  va_start(args, format);
  vsnprintf(sock->failure, sizeof sock->failure, format, args);
  va_end(args);
}

const char *csocket_failure_or(const csocket *sock, const char *otherwise) {
  return sock != nullptr && sock->failure[0] != '\0' ? sock->failure : otherwise;
}

void csocket_fail_system(csocket *sock, const char *what) {
#ifdef _WIN32
  const int code = WSAGetLastError();
  csocket_fail(sock, "%s: Winsock error %d", what, code);
  WSASetLastError(code);
#else
  const int code = errno;
  csocket_fail(sock, "%s: %s", what, strerror(code));
  errno = code;
#endif
}
