// cimap_printable - a server's text as it may be logged
#include "net/cimap_internal.h"

void cimap_printable(const char *text, int length, char *out, int size) {
  if (out == nullptr || size <= 0) return;
  int n = 0;
  for (; text != nullptr && n < length && text[n] != '\0' && text[n] != '\r' && text[n] != '\n' &&
         n < size - 1;
       ++n) {
    const auto c = static_cast<unsigned char>(text[n]);
    out[n] = c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}
