// cpop3_dele - mark the message last requested for deletion
//
// The server deletes it only when the session ends with QUIT.
#include <cstdio>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_dele(clog_info *log, cpop3 *pop3) {
  if (pop3 == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_dele(): pop3 was NULL");
    return -1;
  }
  if (pop3->last <= 0) clog(log, CLOG_ERROR, "cpop3_dele(): called with no 'last' message");
  clog(log, CLOG_TRACE, "cpop3_dele(): deleting message %d", pop3->last);
  char number[16];
  snprintf(number, sizeof number, "%d", pop3->last);
  int length = 0;
  char *command = cpop3_command_new("DELE", number, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_dele(): malloc returned NULL, could not allocate memory");
    return -1;
  }
  int result = -1;
  char reply[CPOP3_REPLY_SIZE];
  if (cpop3_send(log, pop3, command, length) != 0) {
    clog(log, CLOG_ERROR, "cpop_dele(): could not send all data");
  } else if (cpop3_status_read(log, pop3, reply, "DELE") == CPOP3_OK) {
    result = 0;
    clog(log, CLOG_DEBUG, "cpop3_dele(): deleted message %d", pop3->last);
  } else {
    clog(log, CLOG_ERROR, "cpop3_dele(): failed to delete message %d", pop3->last);
  }
  cpop3_command_destroy(&command);
  return result;
}
