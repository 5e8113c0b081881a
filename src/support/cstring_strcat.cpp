// cstring_strcat - append one string to another
//
// A string may be appended to itself: cstring_strcat_imp copes with source
// bytes inside the destination's buffer.
#include "support/cstring.h"

cstring *cstring_strcat(cstring *dest, const cstring *src) {
  if (dest == nullptr || dest->allocated != 1) return nullptr;
  if (src == nullptr || src->buffer == nullptr || src->length <= 0) return dest;
  return cstring_strcat_imp(dest, src->buffer, src->length);
}
