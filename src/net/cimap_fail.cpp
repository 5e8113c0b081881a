// cimap_fail - remember why the session failed, in one printable line
//
// The text goes into the caller's ERROR lines and may quote the server, so
// every byte outside printable ASCII is shown as '?': a hostile server
// cannot write line breaks or terminal controls into the log.
#include <cstdarg>

#include "net/cimap_internal.h"
#include "net/csocket_internal.h"

void cimap_fail(cimap *imap, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (imap != nullptr) csocket_printable_vformat(imap->failure, CIMAP_FAILURE_SIZE, format, args);
  va_end(args);
}

void cimap_fail_socket(cimap *imap, const char *otherwise) {
  if (imap != nullptr) cimap_fail(imap, "%s", csocket_failure_or(imap->sock, otherwise));
}
