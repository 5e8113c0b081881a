// cxml_text_copy - a string of exactly the bytes given
#include <cstring>

#include "xml/cxml_internal.h"

cstring *cxml_text_copy(const char *bytes, int length) {
  if (length < 0) length = 0;
  cstring *s = cstring_new(length);  // capacity length + 1 (64 for an empty copy)
  if (s == nullptr) return nullptr;
  if (length > 0) memcpy(s->buffer, bytes, static_cast<size_t>(length));
  s->length = length;  // the buffer came zeroed: the terminator is there
  return s;
}
