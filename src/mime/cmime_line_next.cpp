// cmime_line_next - take the current body line
//
// The pieces not handed out are skipped, so the next line starts right
// after the CR LF. Reading the last piece leaves read_pos there already;
// the position is set once more in case a piece was cut short (no memory
// for the scratch string), so that the protocol state stays exact.

#include "mime/cmime.h"

void cmime_line_next(cfile **file, cmime_line *line) {
  while (line->last == 0) {
    if (cmime_line_more(file, line) == 0) break;
  }
  cfile *c = *file;
  if (c->read_buffer != nullptr) {
    int64_t start = c->read_base;
    if (cfile_buffer_current(c) != 0 && line->next >= start && line->next <= c->offset) {
      c->read_pos = c->read_buffer + (line->next - start);
    } else if (cfile_buffer(file, line->next - c->offset) < 0) {
      c->read_pos = c->read_end = c->read_buffer;
      c->read_base = c->offset;
    }
  }
  c->consumed = 1;
}
