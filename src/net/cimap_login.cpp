// cimap_login - LOGIN with a user name and a password
//
// Both go as strings (quoted, or literals for 8-bit bytes), so no byte of
// either can end the command early; the command is wiped once sent and is
// never logged.
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_login(clog_info *log, cimap *imap, const char *user, const char *password) {
  clog(log, CLOG_TRACE, "cimap_login(): logging in");
  if (imap->lost != 0 || imap->state != CIMAP_STATE_NOT_AUTHENTICATED) {
    clog(log, CLOG_ERROR, "cimap_login(): the session is not waiting for a login");
    if (imap->failure[0] == '\0') cimap_fail(imap, "the session is not waiting for a login");
    return -1;
  }
  if (imap->cap_logindisabled != 0) {
    clog(log, CLOG_ERROR, "cimap_login(): the server does not allow LOGIN (LOGINDISABLED)");
    cimap_fail(imap, "the server does not allow LOGIN (LOGINDISABLED)");
    return -1;
  }
  std::string command = "LOGIN ";
  size_t ends[2];
  int literals = 0;
  const bool plus = imap->cap_literal_plus != 0;
  if (cimap_append_string(&command, user, plus, ends, &literals, 2) != 0 ||
      (command.push_back(' '), cimap_append_string(&command, password, plus, ends, &literals, 2)) !=
          0) {
    cimap_wipe(&command);
    clog(log, CLOG_ERROR, "cimap_login(): no user or password, or one holding CR or LF");
    cimap_fail(imap, "no user or password, or one holding CR or LF");
    return -1;
  }
  const int status = cimap_command(log, imap, "cimap_login", command, nullptr, ends, literals);
  cimap_wipe(&command);
  if (status == CIMAP_OK) {
    imap->state = CIMAP_STATE_AUTHENTICATED;
    clog(log, CLOG_DEBUG, "cimap_login(): logged in");
    return 0;
  }
  if (status > 0) clog(log, CLOG_ERROR, "cimap_login(): login refused: %s", imap->failure);
  return -1;
}
