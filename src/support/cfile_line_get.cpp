// cfile_line_get - hand out the first piece of the current line
//
// The line starts where cfile_getline_buffer would start it: at line_start
// when the last line handed out was not taken (it comes back again), else
// right after the taken one (or where the descriptor stands, when the
// record was moved since its fill).
#include <algorithm>

#include "support/cfile_internal.h"

bool cfile_line_get(cfile **f, cfile_line *line, int32_t head) {
  cfile_state *s = cfile_state_of(*f);
  if (s == nullptr) {
    line->data = "";
    line->length = 0;
    line->last = true;
    return false;
  }
  cfile *c = *f;
  int64_t start = s->line_start;
  if (s->consumed != 0 && s->read_buffer != nullptr)
    start = cfile_buffer_current(c) ? c->offset - (s->read_end - s->read_pos) : c->offset;
  s->line_start = start;
  s->consumed = 0;
  line->start = start;
  cfile_line_piece(f, line, start, std::max(CFILE_LINE_PIECE, head));
  return line->length > 0;
}
