// cfile_buffer_current - whether the read buffer still matches the descriptor
//
// A fill is at file offsets [read_base, read_base + fill length). The
// descriptor standing anywhere but at its end means the record was moved or
// read since (cfile_lseek, cfile_read); a write through the record sets
// read_base to -1, since the file's bytes may now differ from the fill's.
#include "support/cfile.h"

int cfile_buffer_current(const cfile *f) {
  if (f == nullptr || f->read_buffer == nullptr || f->read_base < 0) return 0;
  return f->offset == f->read_base + (f->read_end - f->read_buffer) ? 1 : 0;
}
