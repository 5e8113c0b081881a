// cstring_new - make an empty string with room for a size hint
//
// The whole buffer is zeroed, not just the first byte: callers rely on every
// byte past the content reading as 0 in a fresh string.
#include <cerrno>
#include <cstdlib>

#include "support/cstring.h"

cstring *cstring_new(int hint) {
  auto *s = static_cast<cstring *>(calloc(1, sizeof(cstring)));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // The largest hint keeps capacity at INT32_MAX rather than overflowing.
  s->capacity = hint <= 0 ? 64 : hint == INT32_MAX ? INT32_MAX : hint + 1;
  s->buffer = static_cast<char *>(calloc(static_cast<size_t>(s->capacity), 1));
  if (s->buffer == nullptr) {
    free(s);
    errno = ENOMEM;
    return nullptr;
  }
  s->allocated = 1;
  return s;
}
