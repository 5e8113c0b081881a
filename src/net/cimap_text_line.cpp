// cimap_text_line - the human-readable rest of a response line
//
// What a status or continuation line ends with is text for people: it is
// kept printable (other bytes as '?') and cut to the record's size, while
// the line is still read to its end; a bare LF or a NUL is a protocol error.
#include "net/cimap_internal.h"

int cimap_text_line(clog_info *log, cimap *imap, char *text) {
  int held = 0;
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '\r') break;
    if (c == '\n' || c == '\0')
      return cimap_protocol_error(log, imap, "cimap_response_read", "a bare line feed or NUL");
    if (held < CIMAP_TEXT_SIZE - 1)
      text[held++] = c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
    if (cimap_take(log, imap) != 0) return -1;
  }
  text[held] = '\0';
  return cimap_eol(log, imap);
}
