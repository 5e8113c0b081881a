// cstring_strdup - make a copy of a string
//
// The copy gets length + 64 bytes of room whatever the original's capacity,
// so duplicating a large, mostly empty buffer yields a small one.
#include <cerrno>

#include "support/cstring.h"

cstring *cstring_strdup(const cstring *src) {
  if (src == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int32_t length = src->length > 0 ? src->length : 0;
  if (src->buffer == nullptr) {
    // Nothing to copy; still honour the capacity rule.
    return length > INT32_MAX - 64 ? nullptr : cstring_new(length + 63);
  }
  return cstring_import(src->buffer, length);
}
