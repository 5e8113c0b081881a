// cpop3_auth_line_of - judge one reply line of the SASL AUTH dialogue
//
// Only three shapes are answers: a status line, or a continuation "+"
// alone or "+ " and base64. Anything else ("+OKAY", "+ not base64", a
// second space, text after the padding) is a protocol error: the client
// would otherwise answer a line that is no challenge, or take a stray line
// for a login.
#include <cstring>

#include "net/cpop3_internal.h"

static bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Whether the text of an "-ERR" line (after "-ERR") starts with a response
// code that says the failure is temporary (RFC 3206, RFC 2449).
static bool temporary_code(const char *rest, int size) {
  static constexpr const char *codes[] = {" [SYS/TEMP]", " [IN-USE]"};
  for (const char *code : codes) {
    const int length = static_cast<int>(strlen(code));
    if (size >= length && strncmp(rest, code, static_cast<size_t>(length)) == 0) return true;
  }
  return false;
}

int cpop3_auth_line_of(const char *line, int length, const char **data, int *size) {
  if (line == nullptr || length < 0) return CPOP3_AUTH_LINE_BAD;
  // The line without its CR LF (a bare LF is taken too, as for every reply).
  if (length > 0 && line[length - 1] == '\n') --length;
  if (length > 0 && line[length - 1] == '\r') --length;
  if (memchr(line, '\0', static_cast<size_t>(length)) != nullptr) return CPOP3_AUTH_LINE_BAD;
  if (length >= 3 && strncmp(line, "+OK", 3) == 0 && (length == 3 || line[3] == ' '))
    return CPOP3_AUTH_LINE_OK;
  if (length >= 4 && strncmp(line, "-ERR", 4) == 0 && (length == 4 || line[4] == ' '))
    return temporary_code(line + 4, length - 4) ? CPOP3_AUTH_LINE_TEMPORARY : CPOP3_AUTH_LINE_ERR;
  if (length == 0 || line[0] != '+') return CPOP3_AUTH_LINE_BAD;
  if (length > 1 && line[1] != ' ') return CPOP3_AUTH_LINE_BAD;
  const char *text = line + (length > 1 ? 2 : 1);
  const int count = length > 1 ? length - 2 : 0;
  int i = 0;
  while (i < count && is_base64_char(text[i])) ++i;
  int pad = 0;
  while (i < count && text[i] == '=' && pad < 2) {
    ++i;
    ++pad;
  }
  if (i != count || count % 4 != 0) return CPOP3_AUTH_LINE_BAD;
  *data = text;
  *size = count;
  return CPOP3_AUTH_LINE_CHALLENGE;
}
