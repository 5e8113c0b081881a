// cstring_append - append bytes and say whether they all went in
#include "support/cstring.h"

int cstring_append(cstring *dest, const void *bytes, int count) {
  if (dest == nullptr || dest->allocated != 1) return -1;
  if (bytes == nullptr || count <= 0) return 0;
  int32_t before = dest->length;
  cstring_strcat_imp(dest, bytes, count);
  return dest->length - before == count ? 0 : -1;
}
