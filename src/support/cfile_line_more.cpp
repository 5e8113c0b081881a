// cfile_line_more - hand out the next piece of the current line
#include "support/cfile_internal.h"

bool cfile_line_more(cfile **f, cfile_line *line) {
  if (line->last) return false;
  cfile_line_piece(f, line, line->next, CFILE_LINE_PIECE);
  return line->length > 0;
}
