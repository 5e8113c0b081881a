// cfile_line_run_take - take lines handed out by cfile_line_run
//
// The taken bytes end at a line end, so the record is left as after
// cfile_line_next on the last of those lines: consumed, read_pos after it.
#include "support/cfile_internal.h"

void cfile_line_run_take(cfile **f, int64_t count) {
  if (f == nullptr || count <= 0 || !cfile_buffer_current(*f)) return;
  cfile *c = *f;
  cfile_state *s = c->state;
  int64_t start = cfile_line_start_of(c);
  s->line_start = start;
  s->read_pos = s->read_buffer + (start + count - s->read_base);
  s->consumed = 1;
}
