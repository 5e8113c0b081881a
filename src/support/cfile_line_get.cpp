// cfile_line_get - hand out the first piece of the current line
//
// The line starts where cfile_getline_buffer would start it
// (cfile_line_start_of).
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
  int64_t start = cfile_line_start_of(c);
  s->line_start = start;
  s->consumed = 0;
  line->start = start;
  cfile_line_piece(f, line, start, std::max(CFILE_LINE_PIECE, head));
  return line->length > 0;
}
