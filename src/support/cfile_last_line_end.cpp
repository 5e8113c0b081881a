// cfile_last_line_end - one past the last CR LF of a piece of text
//
// Searched from the end, LF by LF, so that a bare LF near the end does not
// hide the CR LF before it.
#include "support/cfile.h"
#include "support/portable.h"

const char *cfile_last_line_end(const char *from, const char *end) {
  while (end - from >= 2) {
    auto *lf =
        static_cast<const char *>(memrchr(from + 1, '\n', static_cast<size_t>(end - from - 1)));
    if (lf == nullptr) return nullptr;
    if (lf[-1] == '\r') return lf + 1;
    end = lf;
  }
  return nullptr;
}
