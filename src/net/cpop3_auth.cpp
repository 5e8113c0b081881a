// cpop3_auth - log in with a bearer token over SASL (XOAUTH2, OAUTHBEARER)
//
// The two-line form is the default: "AUTH <mech>", the server's empty
// continuation "+ ", then the base64 response on a line of its own. Some
// servers take the token only that way; the initial-response form (the
// response on the AUTH line) is used only when the caller asks for it.
//
// XOAUTH2's response is "user=U^Aauth=Bearer T^A^A"; OAUTHBEARER's (RFC 7628)
// is the GS2 header "n,a=U," and then "^Ahost=H^Aport=P^Aauth=Bearer T^A^A",
// with ',' and '=' of the name written =2C and =3D. A server that refuses the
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
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/portable.h"

namespace {

// Longest AUTH reply line read (a challenge is a few hundred bytes).
constexpr int kAuthLineSize = 4096;
// Longest decoded challenge shown in the log and the failure text.
constexpr int kShownChallenge = 160;

// A buffer that is wiped before it is released; its capacity is set once,
// so no copy of its bytes is left behind by a reallocation.
struct wiped_text {
  char *bytes = nullptr;
  int size = 0;
  int capacity = 0;
  explicit wiped_text(int wanted) {
    bytes = static_cast<char *>(malloc(static_cast<size_t>(wanted) + 1));
    capacity = bytes != nullptr ? wanted : 0;
  }
  ~wiped_text() {
    if (bytes != nullptr) explicit_bzero(bytes, static_cast<size_t>(capacity) + 1);
    free(bytes);
  }
  wiped_text(const wiped_text &) = delete;
  wiped_text &operator=(const wiped_text &) = delete;
  bool put(const char *text, int length) {
    if (bytes == nullptr || size + length > capacity) return false;
    memcpy(bytes + size, text, static_cast<size_t>(length));
    size += length;
    bytes[size] = '\0';
    return true;
  }
  bool put(const char *text) { return put(text, static_cast<int>(strlen(text))); }
};

const char *mech_name(int mech) {
  return mech == CPOP3_AUTH_OAUTHBEARER ? "OAUTHBEARER" : "XOAUTH2";
}

// RFC 6750's b64token: what a bearer token may hold.
bool is_token(const char *token) {
  size_t i = 0;
  while (token[i] != '\0' && (isalnum(static_cast<unsigned char>(token[i])) != 0 ||
                              strchr("-._~+/", token[i]) != nullptr))
    ++i;
  if (i == 0) return false;
  while (token[i] == '=') ++i;
  return token[i] == '\0';
}

// A user name must not hold a field separator or a line end.
bool is_user(const char *user) {
  for (const char *p = user; *p != '\0'; ++p)
    if (*p == '\x01' || *p == '\r' || *p == '\n') return false;
  return *user != '\0';
}

// The raw (not yet base64) response into `out`.
bool raw_response(const cpop3 *pop3, int mech, const char *user, const char *token,
                  wiped_text &out) {
  if (mech == CPOP3_AUTH_XOAUTH2)
    return out.put("user=") && out.put(user) &&
           out.put(
               "\x01"
               "auth=Bearer ") &&
           out.put(token) && out.put("\x01\x01");
  bool ok = out.put("n,a=");
  for (const char *p = user; ok && *p != '\0'; ++p)
    ok = *p == ',' ? out.put("=2C") : *p == '=' ? out.put("=3D") : out.put(p, 1);
  const std::string port = std::to_string(pop3->port);
  return ok &&
         out.put(
             ",\x01"
             "host=") &&
         out.put(pop3->host != nullptr ? pop3->host->buffer : "") &&
         out.put(
             "\x01"
             "port=") &&
         out.put(port.c_str()) &&
         out.put(
             "\x01"
             "auth=Bearer ") &&
         out.put(token) && out.put("\x01\x01");
}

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
    cpop3_printable(line, shown, 120);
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
  cpop3_printable(line, shown, 120);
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
  cpop3_printable(line, shown, 120);
  clog(log, CLOG_ERROR, "cpop3_auth(): protocol error: \"%s\" is not a reply AUTH can get here",
       shown);
  cpop3_fail(pop3, "protocol error: the reply to AUTH was \"%s\"", shown);
  cpop3_abandon(log, pop3);
  return CPOP3_AUTH_FAILED;
}

}  // namespace

int cpop3_auth(clog_info *log, cpop3 *pop3, int mech, const char *user, const char *token,
               int initial) {
  clog(log, CLOG_TRACE, "cpop3_auth(): logging in with %s", mech_name(mech));
  if (pop3 == nullptr || user == nullptr || token == nullptr ||
      (mech != CPOP3_AUTH_XOAUTH2 && mech != CPOP3_AUTH_OAUTHBEARER)) {
    clog(log, CLOG_ERROR,
         "cpop3_auth(): pop3 struct, user or token was NULL, or no SASL mechanism");
    if (pop3 != nullptr) cpop3_fail(pop3, "no user, token or SASL mechanism to log in with");
    return CPOP3_AUTH_FAILED;
  }
  if (!is_user(user) || !is_token(token)) {
    clog(log, CLOG_ERROR,
         "cpop3_auth(): the user name or the token holds characters a %s response cannot carry, "
         "not sent",
         mech_name(mech));
    cpop3_fail(pop3, "the user name or the token cannot be sent with %s", mech_name(mech));
    return CPOP3_AUTH_FAILED;
  }
  const int user_len = static_cast<int>(strlen(user));
  const int token_len = static_cast<int>(strlen(token));
  const int host_len = pop3->host != nullptr ? static_cast<int>(pop3->host->length) : 0;
  wiped_text raw(3 * user_len + token_len + host_len + 64);
  if (!raw_response(pop3, mech, user, token, raw)) {
    clog(log, CLOG_ERROR, "cpop3_auth(): malloc returned NULL, could not allocate memory");
    cpop3_fail(pop3, "out of memory");
    return CPOP3_AUTH_FAILED;
  }
  wiped_text command(4 * ((raw.size + 2) / 3) + 32);
  const char *verb = mech == CPOP3_AUTH_OAUTHBEARER ? "AUTH OAUTHBEARER" : "AUTH XOAUTH2";
  const bool built = command.put(verb) && (initial == 0 || command.put(" "));
  if (!built || command.bytes == nullptr) {
    cpop3_fail(pop3, "out of memory");
    return CPOP3_AUTH_FAILED;
  }
  // The response goes after the verb (initial form) or on a line of its own.
  const int verb_end = command.size;
  command.size += cpop3_base64_encode(reinterpret_cast<const unsigned char *>(raw.bytes), raw.size,
                                      command.bytes + command.size);
  command.put("\r\n");
  char line[kAuthLineSize];
  const char *data = nullptr;
  int size = 0;
  if (initial != 0) {
    if (!send_line(log, pop3, command.bytes, command.size)) return CPOP3_AUTH_FAILED;
  } else {
    const std::string first = std::string(verb) + "\r\n";
    if (!send_line(log, pop3, first.c_str(), static_cast<int>(first.size())))
      return CPOP3_AUTH_FAILED;
    const int kind = read_line(log, pop3, line, &data, &size);
    if (kind == CPOP3_AUTH_LINE_BAD) return CPOP3_AUTH_FAILED;
    if (kind == CPOP3_AUTH_LINE_OK || (kind == CPOP3_AUTH_LINE_CHALLENGE && size != 0))
      return out_of_place(log, pop3, line);
    if (kind != CPOP3_AUTH_LINE_CHALLENGE) return judge_status(log, pop3, kind, line, "");
    if (!send_line(log, pop3, command.bytes + verb_end, command.size - verb_end))
      return CPOP3_AUTH_FAILED;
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
  clog(log, CLOG_WARN, "cpop3_auth(): the server refused the token with %s: %s", mech_name(mech),
       challenge);
  const char *answer = mech == CPOP3_AUTH_OAUTHBEARER ? "AQ==\r\n" : "\r\n";
  if (!send_line(log, pop3, answer, static_cast<int>(strlen(answer)))) return CPOP3_AUTH_FAILED;
  kind = read_line(log, pop3, line, &data, &size);
  if (kind == CPOP3_AUTH_LINE_BAD) return CPOP3_AUTH_FAILED;
  if (kind == CPOP3_AUTH_LINE_OK || kind == CPOP3_AUTH_LINE_CHALLENGE)
    return out_of_place(log, pop3, line);
  return judge_status(log, pop3, kind, line, challenge);
}
