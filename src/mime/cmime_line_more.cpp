// cmime_line_more - hand out the next piece of the current body line

#include "mime/cmime.h"

int cmime_line_more(cfile **file, cmime_line *line) {
  if (line->last != 0) return 0;
  cmime_line_piece(file, line, line->next, CMIME_LINE_PIECE);
  return line->length > 0 ? 1 : 0;
}
