// cmime_run_cut - the lines of a run a decoder may take at once
//
// A run of whole lines (cfile_line_run) may be taken in one go up to the
// first line that starts with the byte the reading loop must look at (a
// delimiter's "-", a uuencode begin line's "b"), and only as far as its raw
// bytes fit in the room left in the part file: a decoder whose output is no
// longer than its input then splits its part files where line by line would.
#include <cstring>

#include "mime/cmime_internal.h"

int64_t cmime_run_cut(const char *data, int64_t length, int stop, int64_t room) {
  if (length <= 0) return 0;
  if (stop >= 0) {
    if (static_cast<unsigned char>(data[0]) == stop) return 0;
    for (const char *p = data;;) {
      auto *hit =
          static_cast<const char *>(memchr(p, stop, static_cast<size_t>(data + length - p)));
      if (hit == nullptr) break;
      if (hit - data >= 2 && hit[-1] == '\n' && hit[-2] == '\r') {  // a line start
        length = hit - data;
        break;
      }
      p = hit + 1;
    }
  }
  if (length > room) {
    const char *cut = room >= 2 ? cfile_last_line_end(data, data + room) : nullptr;
    if (cut == nullptr) return 0;
    length = cut - data;
  }
  return length;
}
