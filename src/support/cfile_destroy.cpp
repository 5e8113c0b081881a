// cfile_destroy - close a file record and release it
#include <cstdlib>

#include "support/cfile_internal.h"

void cfile_destroy(cfile **f) {
  if (f == nullptr || *f == nullptr) return;
  cfile *record = *f;
  *f = nullptr;
  // The standard streams are never closed or freed.
  if (record == &CFILE_STDIN || record == &CFILE_STDOUT || record == &CFILE_STDERR) return;
  // A close writes out what the write buffer holds (or hands it, with the
  // descriptor, to the record's `hand` hook).
  if (record->fd >= 0) (void)cfile_close(&record);
  if (cfile_state *s = record->state; s != nullptr) {
    free(s->read_buffer);
    free(s->write_buffer);
    free(s);
  }
  free(record->path);
  free(record);
}
