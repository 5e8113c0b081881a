// cfile_pipe - copy one file into another, converting line ends
//
// Mode 1 turns bare LF into CR LF (pipe intake stores standard input this
// way). Whether the last byte of a chunk was a CR is carried into the next
// chunk, so a CR LF pair split between two reads stays one pair. The output
// chunk is at most twice the input chunk: every byte could be an LF.
//
// A failed read is reported like a failed write (-1), not taken for the end
// of the input: a copy cut short by an I/O error must not pass for a whole
// message.
#include <cstdio>

#include "support/cfile.h"

// Converts one chunk into out (room for 2 * n bytes); returns its length.
static size_t to_crlf(const char *in, size_t n, char *out, bool *last_was_cr) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    if (in[i] == '\n' && !*last_was_cr) out[len++] = '\r';
    out[len++] = in[i];
    *last_was_cr = in[i] == '\r';
  }
  return len;
}

int64_t cfile_pipe(cfile **dest, cfile **src, int mode) {
  if (dest == nullptr || *dest == nullptr || src == nullptr || *src == nullptr) return -1;
  static_assert(CFILE_BUFFER_SIZE == 8192);
  char in[CFILE_BUFFER_SIZE];
  char out[2 * CFILE_BUFFER_SIZE];
  bool last_was_cr = false;
  int64_t total = 0;
  for (;;) {
    ssize_t got = cfile_read(src, in, sizeof in);
    if (got == 0) break;  // end of input
    if (got < 0) {
      perror("cfile_pipe()::read()");
      return -1;
    }
    const char *chunk = in;
    size_t len = static_cast<size_t>(got);
    if (mode == 1) {
      len = to_crlf(in, len, out, &last_was_cr);
      chunk = out;
    }
    ssize_t put = cfile_write(dest, chunk, len);
    if (put < 0) {
      perror("cfile_pipe()::write()");
      return -1;
    }
    total += put;
  }
  (void)cfile_sync(dest);  // a pipe or terminal cannot be synced; that is fine
  return total;
}
