// cmime_utf8_sequence - one well-formed UTF-8 sequence
//
// The shortest-form rules of RFC 3629: the second byte's range depends on
// the first (E0 needs A0..BF, ED at most 9F, F0 at least 90, F4 at most 8F),
// which rules out overlong forms, surrogates and values above U+10FFFF
// without decoding first and checking afterwards.
#include "mime/cmime_internal.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

int32_t cmime_utf8_sequence(const char *bytes, int32_t left, uint32_t *code) {
  if (left <= 0) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  const unsigned char c = p[0];
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  int32_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  uint32_t value = c & (0x7F >> length);
  for (int32_t i = 1; i < length; ++i) {
    if (!continuation(p[i])) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  *code = value;
  return length;
}
