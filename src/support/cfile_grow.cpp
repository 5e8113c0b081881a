// cfile_grow - publish every write of a record to a growth record
#include "support/cfile_internal.h"

int cfile_grow(cfile **writer, cfile_growth *g) {
  if (writer == nullptr || *writer == nullptr || g == nullptr) return -1;
  cfile_state *s = cfile_state_of(*writer);
  if (s == nullptr) return -1;
  s->grow = g;
  // Bytes still in the write buffer have not reached the descriptor yet.
  cfile_growth_publish(g, (*writer)->offset - static_cast<int64_t>(s->write_len));
  return 0;
}
