// cpop3_iserror - judge a server reply by its status indicator
//
// Only "-ERR" is an error: anything else, an empty reply included, passes.
// The whole reply is logged as received, CR LF included.
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/clog.h"

int cpop3_iserror(clog_info *log, const char *text) {
  clog(log, CLOG_TRACE, "cpop3_iserror(): checking for error return code");
  if (text == nullptr) return 0;
  clog(log, CLOG_DEBUG, "POP3:: %s", text);
  return strncmp(text, "-ERR", 4) == 0 ? -1 : 0;
}
