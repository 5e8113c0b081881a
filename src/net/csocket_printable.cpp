// csocket_printable, csocket_printable_vformat - a peer's text as it may be logged
#include <cstdio>

#include "net/csocket_internal.h"

void csocket_printable(const char *text, char *out, int size, int length) {
  if (out == nullptr || size <= 0) return;
  int n = 0;
  // The length test comes before text[n] is read, so text needs no NUL within length bytes; a null
  // text gives an empty string.
  for (; text != nullptr && n < length && text[n] != '\0' && text[n] != '\r' && text[n] != '\n' &&
         n < size - 1;
       ++n) {
    const auto c = static_cast<unsigned char>(text[n]);
    out[n] = c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}

void csocket_printable_vformat(char *out, int size, const char *format, va_list args) {
  if (out == nullptr || size <= 0) return;
  vsnprintf(out, static_cast<size_t>(size), format, args);
  // In place is fine, as each byte is read before its slot is overwritten; a line break in the
  // formatted text drops the rest.
  csocket_printable(out, out, size);
}
