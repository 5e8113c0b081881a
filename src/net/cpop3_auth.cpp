// cpop3_auth - log in with a bearer token over SASL (XOAUTH2, OAUTHBEARER)
//
// The two-line form is the default: "AUTH <mech>", the server's empty
// continuation "+ ", then the base64 response on a line of its own. Some
// servers take the token only that way; the initial-response form (the
// response on the AUTH line) is used only when the caller asks for it.
//
// The responses are csasl's (csasl.h). A server that refuses the
// token sends a challenge ("+ " and base64 JSON such as {"status":"401"}):
// it is logged decoded and answered with what ends the exchange (an empty
// line for XOAUTH2, the byte 0x01 for OAUTHBEARER), and the final "-ERR"
// follows. "-ERR [SYS/TEMP]" tells a temporary failure apart from a refused
// token.
//
// Neither the token nor the response ever reaches the log, and every buffer
// that held them is wiped before release. A user name or token that could
// end a line or a field of the response early is refused before anything is
// sent.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/cpop3_internal.h"
#include "net/csasl.h"
#include "net/csocket_internal.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"

namespace {

// Longest AUTH reply line read (a challenge is a few hundred bytes).
constexpr int kAuthLineSize = 4096;
// Longest decoded challenge shown in the log and the failure text.
constexpr int kShownChallenge = 160;

// Reads one line of the dialogue; CPOP3_AUTH_LINE_BAD (session abandoned,
// `failure` set) for a lost line or one of no known shape.
int read_line(clog_info *log, cpop3 *pop3, char *line, const char **data, int *size) {
  int length = 0;
  const int got = cpop3_line_read(log, pop3, line, kAuthLineSize, &length);
  if (got == CPOP3_LINE_LOST) return CPOP3_AUTH_LINE_BAD;
  cpop3_iserror(log, line);  // logs the line at DEBUG
  const int kind =
      got == CPOP3_LINE_CUT ? CPOP3_AUTH_LINE_BAD : cpop3_auth_line_of(line, length, data, size);
  if (kind == CPOP3_AUTH_LINE_BAD) {
    char shown[CPOP3_REPLY_SIZE];
    csocket_printable(line, shown, 120);
    clog(log, CLOG_ERROR,
         "cpop3_auth(): protocol error: the reply to AUTH \"%s\" is neither a status line nor a "
         "base64 continuation",
         shown);
    cpop3_fail(pop3, "protocol error: the reply to AUTH was \"%s\"", shown);
    cpop3_abandon(log, pop3);
  }
  return kind;
}

// Sends `size` bytes; false (`failure` set) when they did not go out whole.
bool send_line(clog_info *log, cpop3 *pop3, const char *bytes, int size) {
  if (cpop3_send(log, pop3, bytes, size) == 0) return true;
  clog(log, CLOG_ERROR, "cpop3_auth(): could not write all chars to server");
  return false;
}

// The result for a final status line; `failure` names the server's line.
int judge_status(clog_info *log, cpop3 *pop3, int kind, const char *line, const char *challenge) {
  char shown[CPOP3_REPLY_SIZE];
  csocket_printable(line, shown, 120);
  if (kind == CPOP3_AUTH_LINE_OK) {
    clog(log, CLOG_DEBUG, "cpop3_auth(): logged in");
    return CPOP3_AUTH_OK;
  }
  if (kind == CPOP3_AUTH_LINE_TEMPORARY) {
    cpop3_fail(pop3, "the server could not check the token now: \"%s\"", shown);
    return CPOP3_AUTH_TEMPORARY;
  }
  if (challenge[0] != '\0')
    cpop3_fail(pop3, "the server refused the token: \"%s\" (%s)", shown, challenge);
  else
    cpop3_fail(pop3, "the server refused the token: \"%s\"", shown);
  return CPOP3_AUTH_REFUSED;
}

// A protocol error after a line of a known shape in the wrong place.
int out_of_place(clog_info *log, cpop3 *pop3, const char *line) {
  char shown[CPOP3_REPLY_SIZE];
  csocket_printable(line, shown, 120);
  clog(log, CLOG_ERROR, "cpop3_auth(): protocol error: \"%s\" is not a reply AUTH can get here",
       shown);
  cpop3_fail(pop3, "protocol error: the reply to AUTH was \"%s\"", shown);
  cpop3_abandon(log, pop3);
  return CPOP3_AUTH_FAILED;
}

}  // namespace

static_assert(static_cast<int>(CPOP3_AUTH_XOAUTH2) == static_cast<int>(CSASL_XOAUTH2) &&
              static_cast<int>(CPOP3_AUTH_OAUTHBEARER) == static_cast<int>(CSASL_OAUTHBEARER));

int cpop3_auth(clog_info *log, cpop3 *pop3, int mech, const char *user, const char *token,
               int initial) {
  const char *name = csasl_mech_name(mech);
  clog(log, CLOG_TRACE, "cpop3_auth(): logging in with %s", name);
  if (pop3 == nullptr || user == nullptr || token == nullptr ||
      (mech != CPOP3_AUTH_XOAUTH2 && mech != CPOP3_AUTH_OAUTHBEARER)) {
    clog(log, CLOG_ERROR,
         "cpop3_auth(): pop3 struct, user or token was NULL, or no SASL mechanism");
    if (pop3 != nullptr) cpop3_fail(pop3, "no user, token or SASL mechanism to log in with");
    return CPOP3_AUTH_FAILED;
  }
  if (!csasl_bearer_usable(user, token)) {
    clog(log, CLOG_ERROR,
         "cpop3_auth(): the user name or the token holds characters a %s response cannot carry, "
         "not sent",
         name);
    cpop3_fail(pop3, "the user name or the token cannot be sent with %s", name);
    return CPOP3_AUTH_FAILED;
  }
  int response_length = 0;
  char *response =
      csasl_bearer_response(mech, user, pop3->host != nullptr ? pop3->host->buffer : "", pop3->port,
                            token, &response_length);
  torvane::scope_exit wipe([&] { csasl_response_destroy(&response, response_length); });
  if (response == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_auth(): malloc returned NULL, could not allocate memory");
    cpop3_fail(pop3, "out of memory");
    return CPOP3_AUTH_FAILED;
  }
  // The AUTH command, with the initial form the response on it; otherwise
  // the response goes on a line of its own after the server's "+ ".
  const std::string verb = std::string("AUTH ") + name;
  int length = 0;
  char *command = cpop3_command_new(verb.c_str(), initial != 0 ? response : nullptr, &length);
  torvane::scope_exit free_command([&command] { cpop3_command_destroy(&command); });
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_auth(): malloc returned NULL, could not allocate memory");
    cpop3_fail(pop3, "out of memory");
    return CPOP3_AUTH_FAILED;
  }
  char line[kAuthLineSize];
  const char *data = nullptr;
  int size = 0;
  if (!send_line(log, pop3, command, length)) return CPOP3_AUTH_FAILED;
  if (initial == 0) {
    const int kind = read_line(log, pop3, line, &data, &size);
    if (kind == CPOP3_AUTH_LINE_BAD) return CPOP3_AUTH_FAILED;
    if (kind == CPOP3_AUTH_LINE_OK || (kind == CPOP3_AUTH_LINE_CHALLENGE && size != 0))
      return out_of_place(log, pop3, line);
    if (kind != CPOP3_AUTH_LINE_CHALLENGE) return judge_status(log, pop3, kind, line, "");
    int response_line_length = 0;
    char *response_line = cpop3_command_new(response, nullptr, &response_line_length);
    torvane::scope_exit free_line([&response_line] { cpop3_command_destroy(&response_line); });
    if (response_line == nullptr) {
      cpop3_fail(pop3, "out of memory");
      return CPOP3_AUTH_FAILED;
    }
    if (!send_line(log, pop3, response_line, response_line_length)) return CPOP3_AUTH_FAILED;
  }
  int kind = read_line(log, pop3, line, &data, &size);
  if (kind == CPOP3_AUTH_LINE_BAD) return CPOP3_AUTH_FAILED;
  if (kind != CPOP3_AUTH_LINE_CHALLENGE) return judge_status(log, pop3, kind, line, "");
  // A refusal's challenge: shown decoded, answered so that the server ends
  // the exchange with its status line.
  unsigned char decoded[kAuthLineSize];
  const int got = cpop3_base64_decode(data, size, decoded);
  char challenge[kShownChallenge + 1];
  int shown = 0;
  for (int i = 0; i < got && shown < kShownChallenge; ++i)
    challenge[shown++] =
        decoded[i] >= 0x20 && decoded[i] <= 0x7e ? static_cast<char>(decoded[i]) : '?';
  challenge[shown] = '\0';
  clog(log, CLOG_WARN, "cpop3_auth(): the server refused the token with %s: %s", name, challenge);
  const std::string answer = std::string(csasl_bearer_abort(mech)) + "\r\n";
  if (!send_line(log, pop3, answer.c_str(), static_cast<int>(answer.size())))
    return CPOP3_AUTH_FAILED;
  kind = read_line(log, pop3, line, &data, &size);
  if (kind == CPOP3_AUTH_LINE_BAD) return CPOP3_AUTH_FAILED;
  if (kind == CPOP3_AUTH_LINE_OK || kind == CPOP3_AUTH_LINE_CHALLENGE)
    return out_of_place(log, pop3, line);
  return judge_status(log, pop3, kind, line, challenge);
}
