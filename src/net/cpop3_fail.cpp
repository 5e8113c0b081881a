// cpop3_fail - remember why the session failed, in one printable line
//
// The text goes into ERROR lines of the caller; it may quote the server, so
// every byte outside printable ASCII is shown as '?', which keeps a hostile
// server from writing line breaks or terminal controls into the log.
#include <cstdarg>
#include <cstdio>

#include "net/cpop3_internal.h"
#include "net/csocket.h"

void cpop3_fail(cpop3 *pop3, const char *format, ...) {
  if (pop3 == nullptr) return;
  char text[CPOP3_FAILURE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  cpop3_printable(text, pop3->failure, CPOP3_FAILURE_SIZE);
}

void cpop3_fail_socket(cpop3 *pop3, const char *otherwise) {
  if (pop3 == nullptr) return;
  const bool given = pop3->sock != nullptr && pop3->sock->failure[0] != '\0';
  cpop3_fail(pop3, "%s", given ? pop3->sock->failure : otherwise);
}
