// cfile_buffer - refill the line reader's buffer
//
// The refill seeks to an absolute position (offset + delta) and reads one
// buffer's worth, so afterwards offset is the file offset of read_end and
// any buffer position p sits at offset - (read_end - p). The line reader
// rests on that identity; read_base records where the fill starts, so that
// cfile_buffer_current can tell whether it still holds. A refill right where
// the descriptor stands (delta 0, the usual case when a reader has used up
// its fill) needs no seek: offset follows every seek, read and write made
// through the record.
#include <cstdio>
#include <cstdlib>

#include "support/cfile_internal.h"

int cfile_buffer(cfile **f, int64_t delta) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile *c = *f;
  cfile_state *s = cfile_state_of(c);
  if (s == nullptr) return -1;
  if (delta != 0 && cfile_lseek(f, c->offset + delta, SEEK_SET) < 0) return -1;
  if (s->read_buffer == nullptr) {
    s->read_buffer = static_cast<char *>(calloc(CFILE_BUFFER_SIZE, 1));
    if (s->read_buffer == nullptr) return -1;
  }
  int64_t at = c->offset;
  ssize_t got = cfile_read(f, s->read_buffer, CFILE_BUFFER_SIZE);
  if (got < 0) {
    perror("cfile_buffer()::cfile_read()");
    return -1;
  }
  s->read_base = at;
  s->read_pos = s->read_buffer;
  s->read_end = s->read_buffer + got;
  return static_cast<int>(got);
}
