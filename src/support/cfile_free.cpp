// cfile_free - release a file record without closing it
//
// The standard-stream records are static and are left alone. Bytes still in
// the write buffer of a record that was never closed are written out rather
// than dropped.
#include <cstdlib>

#include "support/cfile_internal.h"

cfile **cfile_free(cfile **f) {
  if (f == nullptr) return nullptr;
  cfile *record = *f;
  if (record == nullptr || record == &CFILE_STDIN || record == &CFILE_STDOUT ||
      record == &CFILE_STDERR)
    return f;
  cfile_state *s = record->state;
  if (s != nullptr) {
    if (s->write_len > 0 && record->fd >= 0) (void)cfile_flush(f);
    free(s->read_buffer);
    free(s->write_buffer);
    free(s);
  }
  free(record->path);
  free(record);
  return f;
}
