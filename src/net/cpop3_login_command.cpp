// cpop3_login_command - send USER or PASS and judge the reply
//
// USER and PASS differ only in their verb and their log texts. The argument
// goes out unchanged, so one holding CR or LF is refused: it would end the
// command early and send the rest as a command of its own. The command is
// never logged and its buffer is wiped before release (a PASS command holds
// the password in the clear).
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_login_command(clog_info *log, cpop3 *pop3, const char *verb, const char *argument,
                        const cpop3_login_texts &texts) {
  clog(log, CLOG_TRACE, "%s", texts.sending);
  if (pop3 == nullptr || argument == nullptr) {
    clog(log, CLOG_ERROR, "%s", texts.was_null);
    return -1;
  }
  if (strpbrk(argument, "\r\n") != nullptr) {
    clog(log, CLOG_ERROR, "%s", texts.line_break);
    return -1;
  }
  int length = 0;
  char *command = cpop3_command_new(verb, argument, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "%s", texts.no_memory);
    return -1;
  }
  int result = -1;
  if (cpop3_send(log, pop3, command, length) != 0) {
    clog(log, CLOG_ERROR, "%s", texts.short_send);
  } else {
    char reply[CPOP3_REPLY_SIZE];
    if (cpop3_status_read(log, pop3, reply, verb) == CPOP3_OK) result = 0;
    clog(log, CLOG_DEBUG, "%s", texts.finished);
  }
  cpop3_command_destroy(&command);
  return result;
}
