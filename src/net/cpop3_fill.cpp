// cpop3_fill - receive more of the server's bytes into the session buffer
//
// Every byte the server sends lands here first and is taken from here by
// the line reader and the message reader, so bytes after the end of one
// reply are never thrown away with a read buffer: they stay, and the next
// command sees them (cpop3_send).
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_fill(clog_info *log, cpop3 *pop3) {
  if (pop3->in_start > 0) {
    const int held = pop3->in_end - pop3->in_start;
    memmove(pop3->input, pop3->input + pop3->in_start, static_cast<size_t>(held));
    pop3->in_start = 0;
    pop3->in_end = held;
  }
  // csocket_read puts a NUL after the bytes: one byte of room stays for it.
  const int room = CPOP3_INPUT_SIZE - 1 - pop3->in_end;
  if (room <= 0) return 0;
  const int n = csocket_read(log, pop3->sock, pop3->input + pop3->in_end, room);
  if (n > 0) {
    pop3->in_end += n;
    return n;
  }
  if (n == 0)
    cpop3_fail(pop3, "the server closed the connection");
  else
    cpop3_fail_socket(pop3, "the read failed");
  return -1;
}
