// cstring_rtrim - remove trailing blanks
//
// Each trailing blank is overwritten with NUL, so the buffer beyond the new
// length reads as zeros.
#include "support/cstring.h"
#include "support/cstring_internal.h"

cstring *cstring_rtrim(cstring *s) {
  if (s == nullptr) return nullptr;
  if (s->length <= 0 || s->buffer == nullptr) return s;
  int32_t end = s->length;
  while (end > 0 && cstring_is_blank(s->buffer[end - 1])) s->buffer[--end] = '\0';
  s->length = end;
  return s;
}
