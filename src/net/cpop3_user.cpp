// cpop3_user - send the user name with USER and judge the reply
//
// The dialogue is cpop3_login_command's, which it shares with cpop3_pass;
// only the texts are this command's own.
#include "net/cpop3_internal.h"

int cpop3_user(clog_info *log, cpop3 *pop3, const char *user) {
  static constexpr cpop3_login_texts texts = {
      "cpop3_user(): sending user",
      "cpop3_user(): pop3 struct or user was NULL",
      "cpop3_user(): user holds a line break, not sent",
      "cpop3_user(): malloc returned NULL, could not allocate memory",
      "cpop3_user(): could not write all chars to server",
      "cpop3_user(): finished sending user",
  };
  return cpop3_login_command(log, pop3, "USER", user, texts);
}
