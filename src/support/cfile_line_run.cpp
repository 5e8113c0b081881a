// cfile_line_run - the whole lines of the current fill, in one piece
//
// A decoder with nothing to decide at most line starts can take many lines
// at once instead of one piece each. The run starts where cfile_line_get
// would start the current line and ends after the last CR LF of the fill;
// a line cut by the end of the fill is left to the piece reader, which
// refills the buffer from the line's start.
#include "support/cfile_internal.h"

int64_t cfile_line_run(cfile **f, const char **data) {
  if (f == nullptr || !cfile_buffer_current(*f)) return 0;
  cfile *c = *f;
  cfile_state *s = c->state;
  int64_t start = cfile_line_start_of(c);
  if (start < s->read_base || start >= c->offset) return 0;
  const char *from = s->read_buffer + (start - s->read_base);
  const char *end = cfile_last_line_end(from, s->read_end);
  if (end == nullptr) return 0;
  *data = from;
  return end - from;
}
