// cpop3_pass - send the password with PASS and judge the reply
//
// The argument goes out unchanged, so one holding CR or LF is refused: it
// would end the command early and send the rest as a command of its own.
// The command buffer is wiped before release; the command is never logged.
#include <cstring>

#include "net/cpop3.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_pass(clog_info *log, cpop3 *pop3, const char *password) {
  clog(log, CLOG_TRACE, "cpop3_pass(): sending password");
  if (pop3 == nullptr || password == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_pass(): pop3 struct or pass was NULL");
    return -1;
  }
  if (strpbrk(password, "\r\n") != nullptr) {
    clog(log, CLOG_ERROR, "cpop3_pass(): password holds a line break, not sent");
    return -1;
  }
  int length = 0;
  char *command = cpop3_command_new("PASS", password, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_pass(): malloc returned NULL, could not allocate memory");
    return -1;
  }
  int result = -1;
  if (csocket_write(log, pop3->sock, command, length) < length) {
    clog(log, CLOG_ERROR, "cpop3_pass(): could not write all chars to server");
  } else {
    char reply[CPOP3_REPLY_SIZE];
    if (cpop3_reply_read(log, pop3, reply) >= 0) result = cpop3_iserror(log, reply);
    clog(log, CLOG_DEBUG, "cpop3_pass(): finished sending password");
  }
  cpop3_command_free(command, length);
  return result;
}
