// cpop3_iserror - judge a server reply by its status indicator
//
// Only a strict "+OK" passes (cpop3_status_of). The line is logged as a
// printable line without its CR LF; nothing after its end is.
#include "net/cpop3_internal.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

int cpop3_iserror(clog_info *log, const char *text) {
  clog(log, CLOG_TRACE, "cpop3_iserror(): checking for error return code");
  if (text == nullptr) return -1;
  char shown[CPOP3_REPLY_SIZE];
  csocket_printable(text, shown, sizeof shown);
  clog(log, CLOG_DEBUG, "POP3:: %s", shown);
  return cpop3_status_of(text) == CPOP3_OK ? 0 : -1;
}
