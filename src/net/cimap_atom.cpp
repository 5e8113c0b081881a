// cimap_atom, cimap_number - atoms, flags, fetch item names and numbers
//
// An atom ends at a space, a parenthesis, a quote, a brace, "]" or a
// control byte. Flags ("\Seen", "\*") are read as atoms. A fetch item name
// carries a section in brackets that may hold spaces and parentheses
// ("BODY[HEADER.FIELDS (FROM)]") and a partial "<n>" after it: the bracket
// is taken whole, up to its "]".
#include <cstdio>

#include "net/cimap_internal.h"

static bool atom_char(int c) {
  return c > 0x20 && c < 0x7f && c != '(' && c != ')' && c != '{' && c != '"' && c != ']' &&
         c != '%';
}

// Appends the byte at the front to `out`; -1 when `out` is full.
static int keep(clog_info *log, cimap *imap, int c, char *out, int size, int *n) {
  if (*n >= size - 1)
    return cimap_protocol_error(log, imap, "cimap_response_read", "an atom too long");
  out[(*n)++] = static_cast<char>(c);
  out[*n] = '\0';
  return cimap_take(log, imap);
}

int cimap_atom(clog_info *log, cimap *imap, char *out, int size) {
  int n = 0;
  out[0] = '\0';
  bool bracket = false;
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (bracket) {
      if (c == '\r' || c == '\n' || c < 0x20 || c >= 0x7f)
        return cimap_protocol_error(log, imap, "cimap_response_read", "a section not closed");
      if (c == ']') bracket = false;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '<' && n > 0 && out[n - 1] == ']') {
      // a partial fetch: "<" digits ">" ends the name
      if (keep(log, imap, c, out, size, &n) != 0) return -1;
      for (;;) {
        const int d = cimap_peek(log, imap);
        if (d < 0) return -1;
        if (d == '>') return keep(log, imap, d, out, size, &n) != 0 ? -1 : n;
        if (d < '0' || d > '9')
          return cimap_protocol_error(log, imap, "cimap_response_read", "a partial not closed");
        if (keep(log, imap, d, out, size, &n) != 0) return -1;
      }
    } else if (!atom_char(c)) {
      break;
    }
    if (keep(log, imap, c, out, size, &n) != 0) return -1;
  }
  if (n == 0) {
    const int c = cimap_peek(log, imap);
    char why[64];
    snprintf(why, sizeof why, "byte %d where an atom was due", c);
    return cimap_protocol_error(log, imap, "cimap_response_read", why);
  }
  return n;
}

int cimap_number(clog_info *log, cimap *imap, uint64_t max, uint64_t *value) {
  uint64_t v = 0;
  int digits = 0;
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max || ++digits > 20)
      return cimap_protocol_error(log, imap, "cimap_response_read", "a number out of range");
    if (cimap_take(log, imap) != 0) return -1;
  }
  if (digits == 0)
    return cimap_protocol_error(log, imap, "cimap_response_read", "no number where one was due");
  *value = v;
  return 0;
}
