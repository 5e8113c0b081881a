// cstring_import - make a string holding a copy of some bytes
#include <cerrno>
#include <cstring>

#include "support/cstring.h"

cstring *cstring_import(const void *bytes, int count) {
  if (bytes == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (count < 0) count = 0;
  // capacity count + 64, and count + 64 must still fit a signed 32-bit size.
  if (count > INT32_MAX - 64) {
    errno = ENOMEM;
    return nullptr;
  }
  cstring *s = cstring_new(count + 63);
  if (s == nullptr) return nullptr;
  if (count > 0) {
    memcpy(s->buffer, bytes, static_cast<size_t>(count));
    s->length = count;
  }
  return s;
}
