// cstring_strlower - lower-case ASCII letters in place
//
// Stops at the first NUL byte rather than at length: the string is treated
// as the C text its buffer spells.
#include "support/cstring.h"

cstring *cstring_strlower(cstring *s) {
  if (s == nullptr) return nullptr;
  if (s->buffer == nullptr) return s;
  for (char *p = s->buffer; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  return s;
}
