// cfile_buffer_current - whether the read buffer still matches the descriptor
//
// A fill is at file offsets [read_base, read_base + fill length). The
// descriptor standing anywhere but at its end means the record was moved or
// read since (cfile_lseek, cfile_read); a write through the record sets
// read_base to -1, since the file's bytes may now differ from the fill's.
#include "support/cfile_internal.h"

bool cfile_buffer_current(const cfile *f) {
  if (f == nullptr || f->state == nullptr) return false;
  const cfile_state *s = f->state;
  if (s->read_buffer == nullptr || s->read_base < 0) return false;
  return f->offset == s->read_base + (s->read_end - s->read_buffer);
}
