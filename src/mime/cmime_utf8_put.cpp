// cmime_utf8_put - append one character as UTF-8
#include "mime/cmime_internal.h"

// Takes the shortest UTF-8 form for the size of the code; a code that cmime_xml_char refuses is
// written as U+FFFD and still returns 0.
int cmime_utf8_put(cstring *out, uint32_t code) {
  if (!cmime_xml_char(code)) code = 0xFFFD;
  char bytes[4];
  int n;
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    n = 1;
  } else if (code < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits are 2, the middle six 2, the low six 0x2C.
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
    n = 4;
  }
  // Failure of the append is read from the length: unless it grew by exactly n, the result is -1.
  int32_t before = out->length;
  cstring_strcat_imp(out, bytes, n);
  return out->length == before + n ? 0 : -1;
}
