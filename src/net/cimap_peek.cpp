// cimap_peek, cimap_take, cimap_expect, cimap_eol - the lexer's single bytes
//
// Every byte of a response line passes here, so this is where the line's
// bound is kept: a server that never ends a line costs at most line_limit
// bytes of reading, and no memory beyond the receive buffer.
#include <cstdio>

#include "net/cimap_internal.h"

int cimap_peek(clog_info *log, cimap *imap) {
  if (imap->lost != 0) return -1;
  if (imap->in_start == imap->in_end && cimap_fill(log, imap) < 0) return -1;
  return static_cast<unsigned char>(imap->input[imap->in_start]);
}

int cimap_take(clog_info *log, cimap *imap) {
  ++imap->in_start;
  if (++imap->line_seen <= imap->line_limit) return 0;
  char why[96];
  snprintf(why, sizeof why, "a response line longer than %lld bytes",
           static_cast<long long>(imap->line_limit));
  return cimap_protocol_error(log, imap, "cimap_response_read", why);
}

int cimap_expect(clog_info *log, cimap *imap, char c) {
  const int got = cimap_peek(log, imap);
  if (got < 0) return -1;
  if (got != static_cast<unsigned char>(c)) {
    char why[64];
    if (got >= 0x21 && got <= 0x7e)
      snprintf(why, sizeof why, "'%c' where '%c' was due", got, c);
    else
      snprintf(why, sizeof why, "byte %d where '%c' was due", got, c);
    return cimap_protocol_error(log, imap, "cimap_response_read", why);
  }
  return cimap_take(log, imap);
}

int cimap_eol(clog_info *log, cimap *imap) {
  if (cimap_expect(log, imap, '\r') != 0) return -1;
  return cimap_expect(log, imap, '\n');
}
