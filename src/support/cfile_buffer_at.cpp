// cfile_buffer_at - refill the read buffer at a file offset, never failing
//
// The line readers treat a failed seek or read like the end of the file.
// What they must not lose is the identity between buffer positions and file
// offsets, so an empty fill is left where the descriptor stands.
#include "support/cfile_internal.h"

int64_t cfile_buffer_at(cfile **f, int64_t at) {
  cfile *c = *f;
  int got = cfile_buffer(f, at - c->offset);
  if (got > 0) return got;
  cfile_state *s = c->state;
  if (s != nullptr && s->read_buffer != nullptr) {
    s->read_pos = s->read_end = s->read_buffer;
    s->read_base = c->offset;
  }
  return 0;
}
