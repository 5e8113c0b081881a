// portable - explicit_bzero, memmem and memrchr for the Windows runtime
//
// glibc provides all three; this file compiles to nothing on Linux.
#include "support/portable.h"

#ifdef _WIN32
#include <windows.h>

void explicit_bzero(void *s, size_t n) {
  // SecureZeroMemory writes through a volatile pointer: never optimised away.
  if (n > 0) SecureZeroMemory(s, n);
}

void *memmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len) {
  const auto *hay = static_cast<const unsigned char *>(haystack);
  const auto *pin = static_cast<const unsigned char *>(needle);
  if (needle_len == 0) return const_cast<unsigned char *>(hay);
  if (needle_len > haystack_len) return nullptr;
  const unsigned char *last = hay + (haystack_len - needle_len);
  for (const unsigned char *at = hay; at <= last; ++at) {
    at = static_cast<const unsigned char *>(memchr(at, pin[0], static_cast<size_t>(last - at) + 1));
    if (at == nullptr) return nullptr;
    if (memcmp(at, pin, needle_len) == 0) return const_cast<unsigned char *>(at);
  }
  return nullptr;
}

void *memrchr(const void *s, int c, size_t n) {
  const auto *bytes = static_cast<const unsigned char *>(s);
  const auto wanted = static_cast<unsigned char>(c);
  while (n > 0) {
    if (bytes[--n] == wanted) return const_cast<unsigned char *>(bytes + n);
  }
  return nullptr;
}
#endif
