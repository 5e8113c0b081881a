// cpop3_pass - send the password with PASS and judge the reply
//
// The dialogue is cpop3_login_command's, which it shares with cpop3_user;
// only the texts are this command's own. The command buffer, which holds the
// password, is wiped before release, and the command is never logged.
#include "net/cpop3_internal.h"

int cpop3_pass(clog_info *log, cpop3 *pop3, const char *password) {
  static constexpr cpop3_login_texts texts = {
      "cpop3_pass(): sending password",
      "cpop3_pass(): pop3 struct or pass was NULL",
      "cpop3_pass(): password holds a line break, not sent",
      "cpop3_pass(): malloc returned NULL, could not allocate memory",
      "cpop3_pass(): could not write all chars to server",
      "cpop3_pass(): finished sending password",
  };
  return cpop3_login_command(log, pop3, "PASS", password, texts);
}
