// cmime_line_get - hand out the first piece of the current body line
//
// The line starts where cfile_getline_buffer would start it: at line_start
// when the last line handed out was not taken (it comes back again), else
// right after the taken one (or where the descriptor stands, when the
// record was moved since its fill). Like cfile_getline_buffer, the line is
// marked untaken until cmime_line_next.

#include <algorithm>

#include "mime/cmime.h"

int cmime_line_get(cfile **file, cmime_line *line, int32_t head) {
  cfile *c = *file;
  int64_t start = c->line_start;
  if (c->consumed != 0 && c->read_buffer != nullptr)
    start = cfile_buffer_current(c) != 0 ? c->offset - (c->read_end - c->read_pos) : c->offset;
  c->line_start = start;
  c->consumed = 0;
  cmime_line_piece(file, line, start, std::max(CMIME_LINE_PIECE, head));
  return line->length > 0 ? 1 : 0;
}
