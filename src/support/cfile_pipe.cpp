// cfile_pipe - copy one file into another, converting line ends
//
// Mode 1 turns bare LF into CR LF (pipe intake stores standard input this
// way). Whether the last byte of a chunk was a CR is carried into the next
// chunk, so a CR LF pair split between two reads stays one pair. The output
// chunk is at most twice the input chunk: every byte could be an LF. The
// conversion finds the LFs with memchr and copies the runs between them
// whole, so mail that already ends its lines in CR LF costs little more
// than a copy.
//
// A failed read is reported like a failed write (-1), not taken for the end
// of the input: a copy cut short by an I/O error must not pass for a whole
// message.
//
// The stored message is synced at the end. On Linux the copied bytes are
// handed to writeback every CFILE_PIPE_WRITEBACK bytes while the copy goes
// on (sync_file_range without waiting), so that the final fsync waits for
// little more than the last stretch instead of for the whole message. That
// changes only when the bytes reach storage, not what is stored; where it
// is not available (a pipe, a file system without it) the fsync alone does
// the work, as everywhere else.
#include <fcntl.h>
#include <cstdio>
#include <cstring>

#include "support/cfile_internal.h"

namespace {

// Output bytes between two writeback requests.
constexpr int64_t CFILE_PIPE_WRITEBACK = 1 << 20;

// Converts one chunk into out (room for 2 * n bytes); returns its length.
size_t to_crlf(const char *in, size_t n, char *out, bool *last_was_cr) {
  size_t len = 0;
  size_t i = 0;
  while (i < n) {
    auto *lf = static_cast<const char *>(memchr(in + i, '\n', n - i));
    size_t run = (lf != nullptr ? static_cast<size_t>(lf - in) : n) - i;
    memcpy(out + len, in + i, run);
    len += run;
    if (lf == nullptr) break;
    size_t at = i + run;
    bool after_cr = at > 0 ? in[at - 1] == '\r' : *last_was_cr;
    if (!after_cr) out[len++] = '\r';
    out[len++] = '\n';
    i = at + 1;
  }
  if (n > 0) *last_was_cr = in[n - 1] == '\r';
  return len;
}

// Starts writeback of [from, to) of dest without waiting for it.
void start_writeback(cfile **dest, int64_t from, int64_t to) {
#ifdef __linux__
  (void)sync_file_range((*dest)->fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)dest;
  (void)from;
  (void)to;
#endif
}

}  // namespace

int64_t cfile_pipe(cfile **dest, cfile **src, int mode) {
  if (dest == nullptr || *dest == nullptr || src == nullptr || *src == nullptr) return -1;
  char in[CFILE_PIPE_CHUNK];
  char out[2 * CFILE_PIPE_CHUNK];
  bool last_was_cr = false;
  int64_t total = 0;
  int64_t written_back = (*dest)->offset;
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
    const cfile_state *s = (*dest)->state;
    if ((s == nullptr || s->write_len == 0) &&
        (*dest)->offset - written_back >= CFILE_PIPE_WRITEBACK) {
      start_writeback(dest, written_back, (*dest)->offset);
      written_back = (*dest)->offset;
    }
  }
  (void)cfile_sync(dest);  // a pipe or terminal cannot be synced; that is fine
  return total;
}
