// csasl_base64_encode - base64 of a SASL response (RFC 4648, padded)
#include "net/csasl.h"

int csasl_base64_encode(const unsigned char *bytes, int size, char *out) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int n = 0;
  for (int i = 0; i < size; i += 3) {
    const unsigned a = bytes[i];
    const unsigned b = i + 1 < size ? bytes[i + 1] : 0U;
    const unsigned c = i + 2 < size ? bytes[i + 2] : 0U;
    const unsigned group = (a << 16) | (b << 8) | c;
    out[n++] = digits[(group >> 18) & 63];
    out[n++] = digits[(group >> 12) & 63];
    out[n++] = i + 1 < size ? digits[(group >> 6) & 63] : '=';
    out[n++] = i + 2 < size ? digits[group & 63] : '=';
  }
  out[n] = '\0';
  return n;
}
