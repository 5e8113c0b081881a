// cmime_line_rewind - go back within the current body line for a second pass
//
// Only the piece position moves; the next cmime_line_more reads from there
// again (refilling the read buffer when it has moved on).

#include "mime/cmime.h"

void cmime_line_rewind(cmime_line *line, int64_t at) {
  line->next = at;
  line->last = 0;
}
