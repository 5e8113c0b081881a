// cmime_utf8_text - raw header bytes as UTF-8
//
// Mail that carries 8-bit bytes in its headers without encoded words comes
// from programs that wrote either UTF-8 or their local charset, which for
// most such mail is Windows-1252 (or ISO-8859-1, which Windows-1252 extends
// with printable characters in 0x80..0x9F). A text that is well-formed UTF-8
// as a whole is taken as UTF-8; a Windows-1252 text almost never is, since
// its accented letters are not followed by continuation bytes. The decision
// is made per text, not per byte, so one text is never read in two charsets.
#include <array>

#include "mime/cmime_internal.h"

namespace {

// Windows-1252 to Unicode for every byte value; the five bytes it leaves
// undefined map to U+FFFD.
constexpr std::array<uint16_t, 256> make_windows_1252() {
  constexpr uint16_t high_controls[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint16_t>(i);
  for (int i = 0; i < 32; ++i) table[0x80 + i] = high_controls[i];
  return table;
}

constexpr std::array<uint16_t, 256> windows_1252 = make_windows_1252();

bool well_formed(const char *bytes, int32_t length) {
  for (int32_t i = 0; i < length;) {
    uint32_t code = 0;
    int32_t n = cmime_utf8_sequence(bytes + i, length - i, &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int append(cstring *out, const char *bytes, int32_t count) {
  if (count <= 0) return 0;
  int32_t before = out->length;
  cstring_strcat_imp(out, bytes, count);
  return out->length == before + count ? 0 : -1;
}

}  // namespace

int cmime_utf8_text(const char *bytes, int32_t length, cstring *out) {
  if (out == nullptr) return -1;
  if (bytes == nullptr || length <= 0) return 0;
  if (well_formed(bytes, length)) {
    // Runs of characters XML allows are copied whole; only the others are
    // replaced one by one.
    int32_t run = 0;
    for (int32_t i = 0; i < length;) {
      uint32_t code = 0;
      int32_t n = cmime_utf8_sequence(bytes + i, length - i, &code);
      if (!cmime_xml_char(code)) {
        if (append(out, bytes + run, i - run) != 0 || cmime_utf8_put(out, code) != 0) return -1;
        run = i + n;
      }
      i += n;
    }
    return append(out, bytes + run, length - run);
  }
  for (int32_t i = 0; i < length; ++i)
    if (cmime_utf8_put(out, windows_1252[static_cast<unsigned char>(bytes[i])]) != 0) return -1;
  return 0;
}
