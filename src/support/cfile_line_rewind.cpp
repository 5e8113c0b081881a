// cfile_line_rewind - go back within the current line for a second pass
//
// Only the piece position moves; the next cfile_line_more reads from there
// again (refilling the read buffer when it has moved on).
#include "support/cfile.h"

void cfile_line_rewind(cfile_line *line, int64_t at) {
  line->next = at;
  line->last = false;
}
