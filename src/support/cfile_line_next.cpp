// cfile_line_next - take the current line
//
// The pieces not handed out are skipped, so the next line starts right
// after the CR LF. Reading the last piece leaves read_pos there already;
// the position is set once more in case a piece was cut short (no memory
// for the scratch string), so that the protocol state stays exact.
#include "support/cfile_internal.h"

void cfile_line_next(cfile **f, cfile_line *line) {
  while (!line->last) {
    if (!cfile_line_more(f, line)) break;
  }
  cfile *c = *f;
  cfile_state *s = c->state;
  if (s == nullptr) return;
  if (s->read_buffer != nullptr) {
    if (cfile_buffer_current(c) && line->next >= s->read_base && line->next <= c->offset)
      s->read_pos = s->read_buffer + (line->next - s->read_base);
    else
      (void)cfile_buffer_at(f, line->next);
  }
  s->consumed = 1;
}
