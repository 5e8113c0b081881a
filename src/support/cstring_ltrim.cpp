// cstring_ltrim - remove leading blanks
//
// Only tab, LF, CR and space are blanks. The bytes freed at the end are
// zeroed so the string keeps reading as 0 beyond its content.
#include <cstring>

#include "support/cstring.h"
#include "support/cstring_internal.h"

cstring *cstring_ltrim(cstring *s) {
  if (s == nullptr) return nullptr;
  if (s->length <= 0 || s->buffer == nullptr) return s;
  int32_t count = 0;
  while (count < s->length && cstring_is_blank(s->buffer[count])) ++count;
  if (count > 0) {
    s->length -= count;
    memmove(s->buffer, s->buffer + count, static_cast<size_t>(s->length));
    memset(s->buffer + s->length, 0, static_cast<size_t>(count));
  }
  return s;
}
