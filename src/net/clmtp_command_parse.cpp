// clmtp_command_parse - one LMTP command line by the grammar of RFC 5321
//
// The verb is matched without regard to case; MAIL and RCPT take their path
// in angle brackets right after "FROM:" / "TO:" (source routes, "@a,@b:",
// are read and dropped), then parameters separated by single spaces. MAIL
// knows SIZE and BODY; RCPT knows none, since no extension that adds one is
// announced. An address is a dot-string or quoted-string local part with an
// optional domain or address literal, in printable ASCII (SMTPUTF8 is not
// announced). Anything else is a reply, never a guess.
#include <cstring>

#include "net/clmtp.h"

namespace {

struct verb_name {
  const char *name;
  int verb;
};

constexpr verb_name kVerbs[] = {
    {"LHLO", CLMTP_LHLO}, {"MAIL", CLMTP_MAIL}, {"RCPT", CLMTP_RCPT}, {"DATA", CLMTP_DATA},
    {"RSET", CLMTP_RSET}, {"NOOP", CLMTP_NOOP}, {"QUIT", CLMTP_QUIT}, {"VRFY", CLMTP_VRFY},
};

int bad(clmtp_command *cmd, int code, const char *status, const char *text) {
  cmd->verb = CLMTP_BAD;
  cmd->code = code;
  cmd->status = status;
  cmd->text = text;
  return -1;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether [p, p + n) equals `word` without regard to case.
bool word_is(const char *p, size_t n, const char *word) {
  if (strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (upper(p[i]) != word[i]) return false;
  return true;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// atext of RFC 5322, and the dot of a dot-string.
bool is_atext(char c) { return is_alnum(c) || (c != '\0' && strchr("!#$%&'*+-/=?^_`{|}~.", c)); }

// A domain (letters, digits, hyphens and dots, not starting with a dot) or
// an address literal "[...]" of printable bytes without brackets or "\".
bool domain_ok(const char *p, size_t n) {
  if (n == 0) return false;
  if (p[0] == '[') {
    if (n < 3 || p[n - 1] != ']') return false;
    for (size_t i = 1; i + 1 < n; ++i)
      if (p[i] < 0x21 || p[i] > 0x7e || p[i] == '[' || p[i] == ']' || p[i] == '\\') return false;
    return true;
  }
  if (p[0] == '.' || p[0] == '-') return false;
  for (size_t i = 0; i < n; ++i)
    if (!is_alnum(p[i]) && p[i] != '-' && p[i] != '.') return false;
  return true;
}

// The local part: a quoted string (printable ASCII and space, "\" quoting
// one printable byte) or a non-empty run of atext. Returns its length, 0
// when it is not one.
size_t local_part(const char *p, size_t n) {
  if (n == 0) return 0;
  if (p[0] != '"') {
    size_t i = 0;
    while (i < n && is_atext(p[i])) ++i;
    return i;
  }
  for (size_t i = 1; i < n; ++i) {
    if (p[i] == '\\') {
      if (++i >= n || p[i] < 0x20 || p[i] > 0x7e) return 0;
    } else if (p[i] == '"') {
      return i + 1;
    } else if (p[i] < 0x20 || p[i] > 0x7e) {
      return 0;
    }
  }
  return 0;
}

// The path at `p` (up to `end`): "<" [source route ":"] [mailbox] ">". On
// success the address goes to cmd->address and *after points past ">".
bool path(const char *p, const char *end, clmtp_command *cmd, const char **after) {
  if (p >= end || *p != '<') return false;
  ++p;
  if (p < end && *p == '@') {  // a source route: dropped, as RFC 5321 asks
    while (p < end && *p != ':' && *p != '>') ++p;
    if (p >= end || *p != ':') return false;
    ++p;
  }
  const char *start = p;
  const size_t local = local_part(p, static_cast<size_t>(end - p));
  p += local;
  if (local > 0 && p < end && *p == '@') {
    const char *domain = ++p;
    while (p < end && *p != '>') ++p;
    if (!domain_ok(domain, static_cast<size_t>(p - domain))) return false;
  }
  if (p >= end || *p != '>') return false;
  const size_t length = static_cast<size_t>(p - start);
  if (length > static_cast<size_t>(CLMTP_MAX_ADDRESS)) return false;
  memcpy(cmd->address, start, length);
  cmd->address[length] = '\0';
  *after = p + 1;
  return true;
}

// SIZE's value: 1 to 18 digits.
bool size_value(const char *p, size_t n, int64_t *size) {
  if (n == 0 || n > 18) return false;
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  *size = value;
  return true;
}

// The parameters after a path: (" " keyword ["=" value])*.
int parameters(const char *p, const char *end, clmtp_command *cmd) {
  bool seen_size = false, seen_body = false;
  while (p < end) {
    if (*p != ' ' || p + 1 >= end) return bad(cmd, 501, "5.5.4", "Syntax error in parameters");
    const char *key = ++p;
    while (p < end && *p != ' ' && *p != '=') ++p;
    const size_t key_length = static_cast<size_t>(p - key);
    const char *value = nullptr;
    size_t value_length = 0;
    if (p < end && *p == '=') {
      value = ++p;
      while (p < end && *p != ' ') ++p;
      value_length = static_cast<size_t>(p - value);
    }
    if (key_length == 0 || !is_alnum(key[0]))
      return bad(cmd, 501, "5.5.4", "Syntax error in parameters");
    for (size_t i = 0; i < key_length; ++i)
      if (!is_alnum(key[i]) && key[i] != '-')
        return bad(cmd, 501, "5.5.4", "Syntax error in parameters");
    if (cmd->verb == CLMTP_MAIL && word_is(key, key_length, "SIZE") && !seen_size) {
      seen_size = true;
      if (value == nullptr || !size_value(value, value_length, &cmd->size))
        return bad(cmd, 501, "5.5.4", "SIZE needs a number of bytes");
    } else if (cmd->verb == CLMTP_MAIL && word_is(key, key_length, "BODY") && !seen_body) {
      seen_body = true;
      if (value != nullptr && word_is(value, value_length, "7BIT"))
        cmd->body = CLMTP_BODY_7BIT;
      else if (value != nullptr && word_is(value, value_length, "8BITMIME"))
        cmd->body = CLMTP_BODY_8BITMIME;
      else
        return bad(cmd, 501, "5.5.4", "BODY is 7BIT or 8BITMIME");
    } else {
      return bad(cmd, 555, "5.5.4", "Parameter not recognized or not implemented");
    }
  }
  return 0;
}

// MAIL FROM:<path> and RCPT TO:<path>, after the verb.
int mail_or_rcpt(const char *p, const char *end, clmtp_command *cmd) {
  const bool mail = cmd->verb == CLMTP_MAIL;
  const char *keyword = mail ? " FROM:" : " TO:";
  const size_t n = strlen(keyword);
  if (static_cast<size_t>(end - p) < n || !word_is(p, n, keyword))
    return bad(cmd, 501, "5.5.4",
               mail ? "Syntax: MAIL FROM:<address>" : "Syntax: RCPT TO:<address>");
  p += n;
  const char *after = nullptr;
  if (!path(p, end, cmd, &after))
    return bad(cmd, 501, mail ? "5.1.7" : "5.1.3", "Bad address syntax");
  if (!mail && cmd->address[0] == '\0') return bad(cmd, 501, "5.1.3", "Bad address syntax");
  return parameters(after, end, cmd);
}

}  // namespace

int clmtp_command_parse(const char *line, size_t length, clmtp_command *cmd) {
  cmd->verb = CLMTP_BAD;
  cmd->address[0] = '\0';
  cmd->size = -1;
  cmd->body = CLMTP_BODY_NONE;
  cmd->code = 0;
  cmd->status = "";
  cmd->text = "";
  for (size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) > 0x7e)
      return bad(cmd, 500, "5.5.2", "Syntax error: a byte that is not printable ASCII");
  const char *end = line + length;
  size_t verb_length = 0;
  while (verb_length < length && line[verb_length] != ' ') ++verb_length;
  int verb = CLMTP_BAD;
  for (const verb_name &known : kVerbs)
    if (word_is(line, verb_length, known.name)) verb = known.verb;
  if (verb == CLMTP_BAD) {
    if (word_is(line, verb_length, "HELO") || word_is(line, verb_length, "EHLO"))
      return bad(cmd, 500, "5.5.1", "This is LMTP: say LHLO");
    return bad(cmd, 500, "5.5.1", "Command unrecognized");
  }
  cmd->verb = verb;
  const char *rest = line + verb_length;
  switch (verb) {
    case CLMTP_LHLO: {
      if (rest >= end || *rest != ' ') return bad(cmd, 501, "5.5.4", "Syntax: LHLO hostname");
      const size_t n = static_cast<size_t>(end - rest - 1);
      // A client's name is logged, not trusted: any printable word will do.
      if (n == 0 || n > static_cast<size_t>(CLMTP_MAX_DOMAIN) ||
          memchr(rest + 1, ' ', n) != nullptr)
        return bad(cmd, 501, "5.5.4", "Syntax: LHLO hostname");
      memcpy(cmd->address, rest + 1, n);
      cmd->address[n] = '\0';
      return 0;
    }
    case CLMTP_MAIL:
    case CLMTP_RCPT:
      return mail_or_rcpt(rest, end, cmd);
    case CLMTP_NOOP:
    case CLMTP_VRFY:
      return 0;  // an argument, if any, means nothing here
    default:
      if (rest != end) return bad(cmd, 501, "5.5.4", "Syntax error: no argument is allowed");
      return 0;
  }
}
