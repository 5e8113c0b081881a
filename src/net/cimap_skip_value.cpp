// cimap_skip_value, cimap_skip_line - pass over what the client does not use
//
// Values are read by their grammar even when dropped, so a literal inside
// an unused item is taken by its count and a ")" inside a quoted string
// ends no list. Nesting is bounded; so is every literal passed over.
#include "net/cimap_internal.h"

static int skip_quoted(clog_info *log, cimap *imap) {
  if (cimap_take(log, imap) != 0) return -1;
  for (;;) {
    int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '"') return cimap_take(log, imap);
    if (c == '\r' || c == '\n' || c == '\0')
      return cimap_protocol_error(log, imap, "cimap_response_read", "a quoted string not closed");
    if (c == '\\') {
      if (cimap_take(log, imap) != 0 || (c = cimap_peek(log, imap)) < 0) return -1;
      if (c != '\\' && c != '"')
        return cimap_protocol_error(log, imap, "cimap_response_read", "a bad escape");
    }
    if (cimap_take(log, imap) != 0) return -1;
  }
}

int cimap_skip_value(clog_info *log, cimap *imap, int depth) {
  const int c = cimap_peek(log, imap);
  if (c < 0) return -1;
  if (c == '"') return skip_quoted(log, imap);
  if (c == '{') {
    uint64_t length = 0;
    if (cimap_literal_open(log, imap, &length) != 0) return -1;
    if (length > static_cast<uint64_t>(CIMAP_MAX_LINE))
      return cimap_protocol_error(log, imap, "cimap_response_read", "a literal too long");
    return cimap_literal_take(log, imap, length, nullptr, nullptr);
  }
  if (c == '(') {
    if (depth >= CIMAP_MAX_DEPTH)
      return cimap_protocol_error(log, imap, "cimap_response_read", "lists nested too deep");
    if (cimap_take(log, imap) != 0) return -1;
    for (bool first = true;; first = false) {
      int next = cimap_peek(log, imap);
      if (next < 0) return -1;
      if (next == ')') return cimap_take(log, imap);
      if (!first) {
        if (cimap_expect(log, imap, ' ') != 0) return -1;
      }
      if (cimap_skip_value(log, imap, depth + 1) != 0) return -1;
    }
  }
  char atom[CIMAP_ATOM_SIZE];
  return cimap_atom(log, imap, atom, sizeof atom) < 0 ? -1 : 0;
}

int cimap_skip_line(clog_info *log, cimap *imap) {
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '\r') return cimap_eol(log, imap);
    if (c == ' ') {
      if (cimap_take(log, imap) != 0) return -1;
      continue;
    }
    if (c == '[' || c == ']') {  // a bracketed code in a data line ("* STATUS" texts)
      if (cimap_take(log, imap) != 0) return -1;
      continue;
    }
    if (cimap_skip_value(log, imap, 0) != 0) return -1;
  }
}
