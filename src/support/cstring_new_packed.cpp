// cstring_new_packed - a string whose buffer shares the record's block
//
// One heap block instead of two for texts that are mostly written once:
// a message of many parts holds tens of thousands of them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cstring.h"

cstring *cstring_new_packed(const void *bytes, int count) {
  if (bytes == nullptr || count < 0) count = 0;
  size_t size = static_cast<size_t>(count) + 1;
  auto *s = static_cast<cstring *>(malloc(sizeof(cstring) + size));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  s->buffer = reinterpret_cast<char *>(s + 1);
  if (count > 0) memcpy(s->buffer, bytes, static_cast<size_t>(count));
  s->buffer[count] = '\0';
  s->length = count;
  s->capacity = static_cast<int32_t>(size);
  s->allocated = 1;
  return s;
}
