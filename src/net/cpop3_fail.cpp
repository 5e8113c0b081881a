// cpop3_fail - remember why the session failed, in one printable line
//
// The text goes into ERROR lines of the caller; it may quote the server, so
// every byte outside printable ASCII is shown as '?', which keeps a hostile
// server from writing line breaks or terminal controls into the log.
#include <cstdarg>

#include "net/cpop3_internal.h"
#include "net/csocket_internal.h"

void cpop3_fail(cpop3 *pop3, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (pop3 != nullptr) csocket_printable_vformat(pop3->failure, CPOP3_FAILURE_SIZE, format, args);
  va_end(args);
}

void cpop3_fail_socket(cpop3 *pop3, const char *otherwise) {
  if (pop3 != nullptr) cpop3_fail(pop3, "%s", csocket_failure_or(pop3->sock, otherwise));
}
