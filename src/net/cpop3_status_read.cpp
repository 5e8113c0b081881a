// cpop3_status_read - read the status line of a reply and judge it
//
// A line that is neither "+OK" nor "-ERR" means the dialogue is not what
// it seems: a reply sent twice, a stray line, message text read as a
// reply. Nothing more can be trusted from that connection, so the session
// is abandoned and the server keeps what was not committed.
#include "net/cpop3_internal.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

int cpop3_status_read(clog_info *log, cpop3 *pop3, char *reply, const char *what) {
  int length = 0;
  if (cpop3_line_read(log, pop3, reply, CPOP3_REPLY_SIZE, &length) == CPOP3_LINE_LOST)
    return CPOP3_BAD;
  cpop3_iserror(log, reply);
  const int status = cpop3_status_of(reply);
  char shown[CPOP3_REPLY_SIZE];
  csocket_printable(reply, shown, 120);
  if (status == CPOP3_ERR) {
    cpop3_fail(pop3, "the server said \"%s\"", shown);
  } else if (status == CPOP3_BAD) {
    clog(log, CLOG_ERROR,
         "cpop3_status_read(): protocol error: the reply to %s \"%s\" is neither +OK nor -ERR",
         what, shown);
    cpop3_fail(pop3, "protocol error: the reply to %s was \"%s\"", what, shown);
    cpop3_abandon(log, pop3);
  }
  return status;
}
