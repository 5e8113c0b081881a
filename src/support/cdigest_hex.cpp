// cdigest_hex - a digest as lower-case hex text
#include "support/cdigest.h"

void cdigest_hex(const unsigned char *bytes, size_t count, char *out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}
