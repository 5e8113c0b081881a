// cstring_strcat_imp - append a run of bytes to a string
//
// Growth: below CSTRING_GEOMETRIC_FROM bytes of capacity the string grows to
// exactly need + 64 bytes (the small-string rule callers and tests depend
// on). From there on it grows by at least half its capacity, so that a long
// text built from small pieces is copied O(1) times per byte instead of
// once every 64 bytes. Lengths are signed 32-bit: an append that would need
// more than INT32_MAX bytes fails like an exhausted allocation.
//
// The bytes may lie inside dest's own buffer (appending part of a string to
// itself); they are found again after a reallocation moved the buffer.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cstring.h"

// New capacity for a string that needs `need` bytes, or 0 when it cannot be.
static int64_t grown_capacity(const cstring *s, int64_t need) {
  if (need > INT32_MAX) return 0;
  int64_t capacity = need + 64;
  if (s->capacity >= CSTRING_GEOMETRIC_FROM)
    capacity = std::max<int64_t>(capacity, int64_t{s->capacity} + s->capacity / 2);
  return std::min<int64_t>(capacity, INT32_MAX);
}

// The buffer at `capacity` bytes, content kept: reallocated, or, for a
// buffer in the record's own block (cstring_new_packed), copied out to a
// block of its own. Null (the string unchanged) when memory is exhausted.
static void *grow(cstring *s, size_t capacity) {
  if (s->buffer != reinterpret_cast<char *>(s + 1)) return realloc(s->buffer, capacity);
  void *own = malloc(capacity);
  if (own != nullptr) memcpy(own, s->buffer, static_cast<size_t>(s->length) + 1);
  return own;
}

cstring *cstring_strcat_imp(cstring *dest, const void *bytes, int count) {
  if (dest == nullptr || dest->allocated != 1) return nullptr;
  if (bytes == nullptr || count <= 0) return dest;
  int64_t need = int64_t{dest->length} + count + 1;
  if (dest->capacity - need <= 0) {
    int64_t capacity = grown_capacity(dest, need);
    if (capacity == 0) return dest;
    auto src = reinterpret_cast<uintptr_t>(bytes);
    auto own = reinterpret_cast<uintptr_t>(dest->buffer);
    bool inside = src >= own && src < own + static_cast<uintptr_t>(dest->capacity);
    uintptr_t src_at = inside ? src - own : 0;
    int saved_errno = errno;  // a failed append sets no error code
    void *grown = grow(dest, static_cast<size_t>(capacity));
    errno = saved_errno;
    if (grown == nullptr) return dest;
    dest->buffer = static_cast<char *>(grown);
    dest->capacity = static_cast<int32_t>(capacity);
    if (inside) bytes = dest->buffer + src_at;
  }
  char *end = dest->buffer + dest->length;
  memmove(end, bytes, static_cast<size_t>(count));
  end[count] = '\0';
  dest->length += count;
  return dest;
}
