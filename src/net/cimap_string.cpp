// cimap_string - a quoted string, a literal, an atom or NIL
//
// Quoted strings allow only the escapes \" and \\ and no line break; a
// literal's bytes may be anything, NUL bytes stored as spaces.
#include <cstring>

#include "net/cimap_internal.h"

namespace {
struct small_literal {
  char *out;
  int held;
};
}  // namespace

// May run several times for one literal, appending at held. It checks no bound itself:
// cimap_string refuses a length that would not fit before any byte arrives.
static int keep_literal(void *context, const char *bytes, int count) {
  auto *s = static_cast<small_literal *>(context);
  memcpy(s->out + s->held, bytes, static_cast<size_t>(count));
  // A NUL would end the C string early; "a", NUL, "b" is kept as "a b", still 3 bytes.
  for (int i = s->held; i < s->held + count; ++i)
    if (s->out[i] == '\0') s->out[i] = ' ';
  s->held += count;
  return 0;
}

static int quoted(clog_info *log, cimap *imap, char *out, int size) {
  if (cimap_take(log, imap) != 0) return -1;  // the opening quote
  int n = 0;
  for (;;) {
    int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '"') break;
    if (c == '\r' || c == '\n' || c == '\0')
      return cimap_protocol_error(log, imap, "cimap_response_read", "a quoted string not closed");
    if (c == '\\') {
      // From here c is the escaped character, so \" stores a plain quote and does not reach the
      // end test above.
      if (cimap_take(log, imap) != 0 || (c = cimap_peek(log, imap)) < 0) return -1;
      if (c != '\\' && c != '"')
        return cimap_protocol_error(log, imap, "cimap_response_read", "a bad escape");
    }
    // One byte stays free for the terminator: a size of 4 holds three characters, and a fourth
    // ends the session.
    if (n >= size - 1)
      return cimap_protocol_error(log, imap, "cimap_response_read", "a string too long");
    out[n++] = static_cast<char>(c);
    if (cimap_take(log, imap) != 0) return -1;
  }
  out[n] = '\0';
  return cimap_take(log, imap) != 0 ? -1 : n;
}

// Returns the length held, or -1. Both NIL and "" give 0, so only nil tells them apart; size must
// be at least 1.
int cimap_string(clog_info *log, cimap *imap, char *out, int size, bool *nil) {
  *nil = false;
  out[0] = '\0';
  const int c = cimap_peek(log, imap);
  if (c < 0) return -1;
  if (c == '"') return quoted(log, imap, out, size);
  if (c == '{') {
    uint64_t length = 0;
    if (cimap_literal_open(log, imap, &length) != 0) return -1;
    if (length > static_cast<uint64_t>(size - 1))
      return cimap_protocol_error(log, imap, "cimap_response_read", "a literal too long");
    small_literal s{out, 0};
    if (cimap_literal_take(log, imap, length, keep_literal, &s) != 0) return -1;
    out[s.held] = '\0';
    return s.held;
  }
  const int n = cimap_atom(log, imap, out, size);
  // Only a bare atom gets here, so a quoted "NIL" stays ordinary text.
  if (n == 3 && cimap_word_is(out, "NIL")) {
    *nil = true;
    out[0] = '\0';
    return 0;
  }
  return n;
}
