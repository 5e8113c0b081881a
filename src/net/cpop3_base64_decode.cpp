// cpop3_base64_decode - strict base64 of a server's challenge
//
// A challenge comes from the server, so nothing is guessed: the length is a
// multiple of four, padding stands only at the end (at most two), and any
// other character, a space or line break included, refuses the whole text.
#include "net/cpop3_internal.h"

static int digit_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int cpop3_base64_decode(const char *text, int size, unsigned char *out) {
  if (size < 0 || size % 4 != 0) return -1;
  int n = 0;
  for (int i = 0; i < size; i += 4) {
    const bool last = i + 4 == size;
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned group = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : digit_of(text[i + k]);
      if (d < 0) return -1;
      group = (group << 6) | static_cast<unsigned>(d);
    }
    out[n++] = static_cast<unsigned char>(group >> 16);
    if (pad < 2) out[n++] = static_cast<unsigned char>((group >> 8) & 0xff);
    if (pad < 1) out[n++] = static_cast<unsigned char>(group & 0xff);
  }
  return n;
}
