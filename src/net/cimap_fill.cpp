// cimap_fill - receive more of the server's bytes into the session buffer
//
// Every byte the server sends lands here first; the lexer takes it from
// here. A test or fuzz target may stand in for the socket (`source`).
#include <cstring>

#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cimap_fill(clog_info *log, cimap *imap) {
  if (imap->lost != 0) return -1;
  if (imap->in_start > 0) {
    const int held = imap->in_end - imap->in_start;
    memmove(imap->input, imap->input + imap->in_start, static_cast<size_t>(held));
    imap->in_start = 0;
    imap->in_end = held;
  }
  // csocket_read puts a NUL after the bytes: one byte of room stays for it.
  const int room = CIMAP_INPUT_SIZE - 1 - imap->in_end;
  if (room <= 0) return cimap_protocol_error(log, imap, "cimap_fill", "the receive buffer is full");
  const int n = imap->source != nullptr
                    ? imap->source(imap->source_context, imap->input + imap->in_end, room)
                    : csocket_read(log, imap->sock, imap->input + imap->in_end, room);
  if (n > 0) {
    imap->in_end += n;
    return n;
  }
  if (n == 0)
    cimap_fail(imap, "the server closed the connection");
  else
    cimap_fail_socket(imap, "the read failed");
  cimap_abandon(log, imap);
  return -1;
}
