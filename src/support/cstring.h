// cstring.h - growable byte strings, the one string type of torvane.
//
// A cstring is a heap buffer with an explicit length. The content is bytes:
// it may hold NUL bytes inside `length`, and nothing interprets an encoding.
// After every operation of this module buffer[length] is 0 and
// length < capacity, so `buffer` can always be read as a C string (which
// ends early when the content holds a NUL). Callers read `buffer` and
// `length` directly and may set a smaller `length` after shortening the
// content in place (keeping buffer[length] = 0 is then theirs to do).
//
// Growth: a string grows to exactly its new length + 65 bytes whenever it
// must grow (64 spare bytes plus the terminator), so small strings stay in
// one allocation. Once the capacity has reached CSTRING_GEOMETRIC_FROM
// (4096 bytes) a growing string instead takes half its capacity again on
// top, so building a long text from many small pieces costs time linear in
// its final length.
//
// Errors: creating operations set errno to ENOMEM on exhaustion; appends that
// cannot grow (exhausted memory, or a length beyond INT32_MAX) return the
// destination unchanged and set no error code; cstring_destroy of a released
// record sets EFAULT.
//
// Results: the operations return the string they made or changed (or null),
// as the rest of the program reads them; cstring_append, for callers that
// must know whether the bytes went in, returns 0 for success and -1 for
// failure like every internal helper.
#pragma once

#include <cstdint>

#include "support/raii.h"

struct cstring {
  char *buffer;       // the allocated buffer
  int32_t length;     // bytes in use
  int32_t capacity;   // size of buffer in bytes
  int32_t allocated;  // 1 while the record owns a live buffer, 0 after release
};

// Capacity from which a growing string grows geometrically (see above).
inline constexpr int32_t CSTRING_GEOMETRIC_FROM = 4096;

// New empty string, capacity hint + 1 for a hint above 0, else 64; the whole
// buffer is zero. Null with errno ENOMEM when memory is exhausted. The caller
// owns the result (cstring_destroy).
[[nodiscard]] cstring *cstring_new(int hint);

// New string holding a copy of `count` bytes (none for a null `bytes` or a
// count below 0) with capacity count + 1, its buffer in the record's own
// heap block right behind the record. It is used, grown and released like
// any other string: the first growth moves the content to a buffer of its
// own. Null with errno ENOMEM when memory is exhausted.
[[nodiscard]] cstring *cstring_new_packed(const void *bytes, int count);

// New string holding a copy of `count` bytes (capacity count + 64; a count of
// 0 or below gives an empty string of capacity 64). Null for a null `bytes`
// (errno EINVAL) or with errno ENOMEM on exhaustion. Caller owns the result.
[[nodiscard]] cstring *cstring_import(const void *bytes, int count);

// New string holding a copy of src's content (capacity src->length + 64).
// Null for a null src (errno EINVAL) or with errno ENOMEM. Caller owns it.
[[nodiscard]] cstring *cstring_strdup(const cstring *src);

// Appends `count` bytes to dest and returns dest. Null for a null dest or a
// released dest (allocated != 1); dest unchanged for a null `bytes` or a
// count of 0 or below, and when growing fails (no memory, or the length would
// pass INT32_MAX). The bytes may lie inside dest's own buffer.
cstring *cstring_strcat_imp(cstring *dest, const void *bytes, int count);

// cstring_strcat_imp for callers that must know whether the bytes went in:
// 0 when all `count` bytes were appended (also for none), -1 when dest is
// null or released or could not grow (dest then unchanged). The one way to
// append where a short result would be passed on as if it were whole.
[[nodiscard]] int cstring_append(cstring *dest, const void *bytes, int count);

// Turns A-Z into a-z in place, up to the first NUL byte (not up to length).
// Returns s; null for a null s.
cstring *cstring_strlower(cstring *s);

// Removes leading blanks (tab, LF, CR, space only) and zeroes the freed
// bytes. Returns s; null for a null s.
cstring *cstring_ltrim(cstring *s);

// Removes trailing blanks, replacing them with NUL bytes. Returns s; null for
// a null s.
cstring *cstring_rtrim(cstring *s);

// cstring_ltrim then cstring_rtrim. Returns s; null for a null s.
cstring *cstring_trim(cstring *s);

// Zeroes the whole buffer with explicit_bzero and sets length 0, for strings
// that held a secret (a password command); call before cstring_destroy. Only the
// current buffer is wiped: build secrets in a string made big enough up front
// (cstring_new(hint)) so it never grows. Returns s; null for a null s.
cstring *cstring_wipe(cstring *s);

// Releases buffer and record and sets *p to null; null p or *p is ignored.
// A record already released is left alone and errno is set to EFAULT.
void cstring_destroy(cstring **p);
using cstring_owner = torvane::owned<cstring, cstring_destroy>;
