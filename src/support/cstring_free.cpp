// cstring_free - release a string
//
// The fields are cleared before the record goes, so a stale copy of the
// pointer reads as a released string rather than as live data.
#include <cerrno>
#include <cstdlib>

#include "support/cstring.h"

void cstring_free(cstring *s) {
  if (s == nullptr || s->allocated == 0 || s->capacity <= 0) {
    errno = EFAULT;
    return;
  }
  free(s->buffer);
  s->buffer = nullptr;
  s->allocated = 0;
  s->length = 0;
  s->capacity = 0;
  free(s);
}
