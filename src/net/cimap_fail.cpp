// cimap_fail - remember why the session failed, in one printable line
//
// The text goes into the caller's ERROR lines and may quote the server, so
// every byte outside printable ASCII is shown as '?': a hostile server
// cannot write line breaks or terminal controls into the log.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/cimap_internal.h"
#include "net/csocket.h"

void cimap_fail(cimap *imap, const char *format, ...) {
  if (imap == nullptr) return;
  char text[CIMAP_FAILURE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  cimap_printable(text, static_cast<int>(strlen(text)), imap->failure, CIMAP_FAILURE_SIZE);
}

void cimap_fail_socket(cimap *imap, const char *otherwise) {
  if (imap == nullptr) return;
  const bool given = imap->sock != nullptr && imap->sock->failure[0] != '\0';
  cimap_fail(imap, "%s", given ? imap->sock->failure : otherwise);
}
