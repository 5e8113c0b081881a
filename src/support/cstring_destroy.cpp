// cstring_destroy - release a string and clear the caller's pointer
//
// The fields are cleared before the record goes, so a stale copy of the
// pointer reads as a released string rather than as live data. A buffer
// right behind the record (cstring_new_packed) goes with the record.
#include <cerrno>
#include <cstdlib>

#include "support/cstring.h"

void cstring_destroy(cstring **p) {
  if (p == nullptr || *p == nullptr) return;
  cstring *s = *p;
  *p = nullptr;
  if (s->allocated == 0 || s->capacity <= 0) {
    errno = EFAULT;
    return;
  }
  if (s->buffer != reinterpret_cast<char *>(s + 1)) free(s->buffer);  // cstring_new_packed
  s->buffer = nullptr;
  s->allocated = 0;
  s->length = 0;
  s->capacity = 0;
  free(s);
}
