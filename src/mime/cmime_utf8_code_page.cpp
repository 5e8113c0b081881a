// cmime_utf8_code_page - bytes of a named charset as UTF-8 through the
// Windows code pages (the Windows build's counterpart of iconv)
//
// The charset's IANA name (lower case, as cmime_utf8_charset hands it over)
// picks a code page from the table below; MultiByteToWideChar decodes one
// character at a time, so that a byte sequence the code page does not define
// becomes U+FFFD and the conversion goes on after its first byte, and a
// character cut off at the end of the word becomes one U+FFFD, as with
// iconv. What a code page says differently from iconv is corrected where
// the rule is simple:
//   - the Windows-125x pages map their undefined bytes to C1 controls and
//     the single-byte pages some to private-use characters: both become
//     U+FFFD;
//   - ISO-8859-10, -14 and -16 have no code page: their upper halves are
//     tables here (the lower halves are ISO-8859-1's);
//   - ISO-2022-JP is decoded here: its JIS X 0208 pairs are EUC-JP's with
//     the high bit cleared, and go through code page 20932 one by one (the
//     ISO-2022 code pages are missing from some systems, wine's among them);
//     JIS-Roman maps 0x5C and 0x7E to the yen sign and the overline.
// A charset that is not in the table, or whose code page the system lacks,
// is unknown: the caller then reads the word by the raw-byte rule.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

enum class page_kind {
  single,   // one byte, one character
  windows,  // as single; a byte at 0x80 and above that maps to a C1 control is undefined
  dbcs,     // a lead byte and one more (Shift_JIS, GBK, Big5, UHC)
  euc_jp,   // 0x8E and one more, 0x8F and two more, 0xA1..0xFE and one more
  gb18030,  // one, two or four bytes
  iso2022jp,
  utf7,   // stateful: the word as a whole
  table,  // ISO-8859-1's lower half, a table for the upper one
};

struct charset_page {
  const char *name;
  UINT page;
  page_kind kind;
  const uint16_t *upper;  // page_kind::table: the characters of 0xA0..0xFF
};

const uint16_t kIso8859_10[96] = {
    0x00A0, 0x0104, 0x0112, 0x0122, 0x012A, 0x0128, 0x0136, 0x00A7, 0x013B, 0x0110, 0x0160, 0x0166,
    0x017D, 0x00AD, 0x016A, 0x014A, 0x00B0, 0x0105, 0x0113, 0x0123, 0x012B, 0x0129, 0x0137, 0x00B7,
    0x013C, 0x0111, 0x0161, 0x0167, 0x017E, 0x2015, 0x016B, 0x014B, 0x0100, 0x00C1, 0x00C2, 0x00C3,
    0x00C4, 0x00C5, 0x00C6, 0x012E, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x0116, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x0145, 0x014C, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x0168, 0x00D8, 0x0172, 0x00DA, 0x00DB,
    0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x0101, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x012F,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x0117, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x0146, 0x014D, 0x00F3,
    0x00F4, 0x00F5, 0x00F6, 0x0169, 0x00F8, 0x0173, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x0138,
};
const uint16_t kIso8859_14[96] = {
    0x00A0, 0x1E02, 0x1E03, 0x00A3, 0x010A, 0x010B, 0x1E0A, 0x00A7, 0x1E80, 0x00A9, 0x1E82, 0x1E0B,
    0x1EF2, 0x00AD, 0x00AE, 0x0178, 0x1E1E, 0x1E1F, 0x0120, 0x0121, 0x1E40, 0x1E41, 0x00B6, 0x1E56,
    0x1E81, 0x1E57, 0x1E83, 0x1E60, 0x1EF3, 0x1E84, 0x1E85, 0x1E61, 0x00C0, 0x00C1, 0x00C2, 0x00C3,
    0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0174, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x1E6A, 0x00D8, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x00DD, 0x0176, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0175, 0x00F1, 0x00F2, 0x00F3,
    0x00F4, 0x00F5, 0x00F6, 0x1E6B, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x0177, 0x00FF,
};
const uint16_t kIso8859_16[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

constexpr charset_page kPages[] = {
    // ISO-8859-1 is read as its superset Windows-1252, as on Linux.
    {"iso-8859-1", 1252, page_kind::windows, nullptr},
    {"iso-8859-2", 28592, page_kind::single, nullptr},
    {"iso-8859-3", 28593, page_kind::single, nullptr},
    {"iso-8859-4", 28594, page_kind::single, nullptr},
    {"iso-8859-5", 28595, page_kind::single, nullptr},
    {"iso-8859-6", 28596, page_kind::single, nullptr},
    {"iso-8859-7", 28597, page_kind::single, nullptr},
    {"iso-8859-8", 28598, page_kind::single, nullptr},
    {"iso-8859-9", 28599, page_kind::single, nullptr},
    {"iso-8859-10", 0, page_kind::table, kIso8859_10},
    {"iso-8859-11", 874, page_kind::single, nullptr},  // TIS-620 with Windows' additions
    {"iso-8859-13", 28603, page_kind::single, nullptr},
    {"iso-8859-14", 0, page_kind::table, kIso8859_14},
    {"iso-8859-15", 28605, page_kind::single, nullptr},
    {"iso-8859-16", 0, page_kind::table, kIso8859_16},
    {"windows-874", 874, page_kind::windows, nullptr},
    {"windows-1250", 1250, page_kind::windows, nullptr},
    {"windows-1251", 1251, page_kind::windows, nullptr},
    {"windows-1252", 1252, page_kind::windows, nullptr},
    {"windows-1253", 1253, page_kind::windows, nullptr},
    {"windows-1254", 1254, page_kind::windows, nullptr},
    {"windows-1255", 1255, page_kind::windows, nullptr},
    {"windows-1256", 1256, page_kind::windows, nullptr},
    {"windows-1257", 1257, page_kind::windows, nullptr},
    {"windows-1258", 1258, page_kind::windows, nullptr},
    {"koi8-r", 20866, page_kind::single, nullptr},
    {"koi8-u", 21866, page_kind::single, nullptr},
    {"ibm866", 866, page_kind::single, nullptr},
    {"shift_jis", 932, page_kind::dbcs, nullptr},
    {"windows-31j", 932, page_kind::dbcs, nullptr},
    {"euc-jp", 20932, page_kind::euc_jp, nullptr},
    {"iso-2022-jp", 20932, page_kind::iso2022jp, nullptr},
    {"gb2312", 936, page_kind::dbcs, nullptr},  // GBK is its superset
    {"gbk", 936, page_kind::dbcs, nullptr},
    {"gb18030", 54936, page_kind::gb18030, nullptr},
    {"big5", 950, page_kind::dbcs, nullptr},
    {"euc-kr", 949, page_kind::dbcs, nullptr},  // UHC is its superset
    {"ks_c_5601-1987", 949, page_kind::dbcs, nullptr},
    {"utf-7", CP_UTF7, page_kind::utf7, nullptr},
};

// Other names mail programs write for the charsets above.
constexpr struct {
  const char *alias;
  const char *name;
} kAliases[] = {
    {"latin1", "iso-8859-1"},  {"l1", "iso-8859-1"},
    {"latin2", "iso-8859-2"},  {"latin-9", "iso-8859-15"},
    {"koi8r", "koi8-r"},       {"cp866", "ibm866"},
    {"sjis", "shift_jis"},     {"x-sjis", "shift_jis"},
    {"ms_kanji", "shift_jis"}, {"csshiftjis", "shift_jis"},
    {"cp932", "windows-31j"},  {"eucjp", "euc-jp"},
    {"x-euc-jp", "euc-jp"},    {"csiso2022jp", "iso-2022-jp"},
    {"euc-cn", "gb2312"},      {"cp936", "gbk"},
    {"x-gbk", "gbk"},          {"big-5", "big5"},
    {"cn-big5", "big5"},       {"csbig5", "big5"},
    {"euckr", "euc-kr"},       {"cp949", "euc-kr"},
    {"utf7", "utf-7"},         {"tis-620", "iso-8859-11"},
};

// The table entry for a lower-case charset name; null when there is none.
// "iso8859-N", "iso_8859-N" and "iso_8859-N:YEAR" are ISO-8859-N, "cpN"
// and "x-cpN" windows-N.
const charset_page *page_of(const char *charset) {
  char name[CMIME_CHARSET_MAX + 16];
  if (strncmp(charset, "iso8859-", 8) == 0 || strncmp(charset, "iso_8859-", 9) == 0) {
    snprintf(name, sizeof name, "iso-8859-%s", charset + (charset[3] == '8' ? 8 : 9));
    if (char *year = strchr(name, ':')) *year = '\0';
  } else if (strncmp(charset, "cp", 2) == 0 || strncmp(charset, "x-cp", 4) == 0) {
    snprintf(name, sizeof name, "windows-%s", charset + (charset[0] == 'c' ? 2 : 4));
  } else {
    snprintf(name, sizeof name, "%s", charset);
  }
  for (const auto &alias : kAliases)
    if (strcmp(charset, alias.alias) == 0) snprintf(name, sizeof name, "%s", alias.name);
  for (const charset_page &page : kPages)
    if (strcmp(name, page.name) == 0) return &page;
  return nullptr;
}

// The length of the character that starts at bytes[0] (left > 0 bytes).
int32_t character_length(const charset_page &cs, const unsigned char *bytes, int32_t left) {
  const unsigned char lead = bytes[0];
  switch (cs.kind) {
    case page_kind::dbcs:
      return IsDBCSLeadByteEx(cs.page, lead) ? 2 : 1;
    case page_kind::euc_jp:
      return lead == 0x8F ? 3 : lead == 0x8E || (lead >= 0xA1 && lead <= 0xFE) ? 2 : 1;
    case page_kind::gb18030:
      if (lead < 0x81 || lead == 0xFF) return 1;
      return left >= 2 && bytes[1] >= 0x30 && bytes[1] <= 0x39 ? 4 : 2;
    default:
      return 1;
  }
}

// Appends the UTF-16 text as UTF-8 (a lone surrogate is U+FFFD); -1 when
// memory is exhausted.
int put_wide(cstring *out, const wchar_t *wide, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t code = static_cast<uint16_t>(wide[i]);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(wide[++i]) - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (cmime_utf8_put(out, code) != 0) return -1;
  }
  return 0;
}

// Decodes one character of `count` bytes: its UTF-16 units in wide[0, n)
// and n, or 0 when the code page does not define it.
int decode_one(const charset_page &cs, const char *bytes, int count, wchar_t wide[4]) {
  int n = MultiByteToWideChar(cs.page, MB_ERR_INVALID_CHARS, bytes, count, wide, 4);
  if (n == 0 && GetLastError() == ERROR_INVALID_FLAGS)
    n = MultiByteToWideChar(cs.page, 0, bytes, count, wide, 4);
  if (n == 1 && (cs.kind == page_kind::single || cs.kind == page_kind::windows)) {
    const uint16_t unit = static_cast<uint16_t>(wide[0]);
    if (unit >= 0xE000 && unit <= 0xF8FF) return 0;  // a private-use stand-in
    if (cs.kind == page_kind::windows && static_cast<unsigned char>(bytes[0]) >= 0x80 &&
        unit >= 0x80 && unit <= 0x9F)
      return 0;  // undefined in Windows-125x
  }
  return n;
}

// Character by character; 0, or -1 when memory is exhausted.
int decode_characters(const charset_page &cs, const char *bytes, int32_t length, cstring *out) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes);
  for (int32_t i = 0; i < length;) {
    if (cs.kind == page_kind::table) {
      if (cmime_utf8_put(out, b[i] < 0xA0 ? b[i] : cs.upper[b[i] - 0xA0]) != 0) return -1;
      ++i;
      continue;
    }
    const int32_t n = character_length(cs, b + i, length - i);
    if (n > length - i) return cmime_utf8_put(out, 0xFFFD);  // cut off at the end
    wchar_t wide[4];
    const int units = decode_one(cs, bytes + i, n, wide);
    if (units > 0) {
      if (put_wide(out, wide, units) != 0) return -1;
      i += n;
    } else {
      if (cmime_utf8_put(out, 0xFFFD) != 0) return -1;
      ++i;
    }
  }
  return 0;
}

// ISO-2022-JP: ASCII, JIS-Roman (ESC ( J) and JIS X 0208 (ESC $ @, ESC $ B),
// the last through code page 20932 pair by pair. 0, or -1 when memory is
// exhausted.
int decode_iso2022jp(const charset_page &cs, const char *bytes, int32_t length, cstring *out) {
  enum { ascii, roman, jis0208 } mode = ascii;
  const auto *b = reinterpret_cast<const unsigned char *>(bytes);
  for (int32_t i = 0; i < length;) {
    if (b[i] == 0x1B && i + 2 < length) {
      const unsigned char first = b[i + 1], second = b[i + 2];
      if (first == '$' && (second == '@' || second == 'B')) {
        mode = jis0208;
        i += 3;
        continue;
      }
      if (first == '(' && (second == 'B' || second == 'J')) {
        mode = second == 'B' ? ascii : roman;
        i += 3;
        continue;
      }
    }
    if (b[i] >= 0x80 || b[i] == 0x1B) {  // not ISO-2022-JP, or an escape it does not know
      if (cmime_utf8_put(out, 0xFFFD) != 0) return -1;
      ++i;
      continue;
    }
    if (mode != jis0208 || b[i] < 0x21 || b[i] > 0x7E) {
      uint32_t code = b[i];
      if (mode == roman && code == 0x5C) code = 0xA5;
      if (mode == roman && code == 0x7E) code = 0x203E;
      if (cmime_utf8_put(out, code) != 0) return -1;
      ++i;
      continue;
    }
    if (i + 1 >= length) return cmime_utf8_put(out, 0xFFFD);  // half a pair at the end
    const char pair[2] = {static_cast<char>(b[i] | 0x80), static_cast<char>(b[i + 1] | 0x80)};
    wchar_t wide[4];
    const int units = b[i + 1] >= 0x21 && b[i + 1] <= 0x7E ? decode_one(cs, pair, 2, wide) : 0;
    if (units > 0) {
      if (put_wide(out, wide, units) != 0) return -1;
      i += 2;
    } else {
      if (cmime_utf8_put(out, 0xFFFD) != 0) return -1;
      ++i;
    }
  }
  return 0;
}

// UTF-7 keeps state across characters: the word is decoded as a whole (the
// system replaces what it cannot decode). 0, or -1.
int decode_whole(const charset_page &cs, const char *bytes, int32_t length, cstring *out) {
  if (length == 0) return 0;
  const int count = MultiByteToWideChar(cs.page, 0, bytes, length, nullptr, 0);
  if (count <= 0) return cmime_utf8_put(out, 0xFFFD);
  wchar_t *wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(count)));
  if (wide == nullptr) return -1;
  const int n = MultiByteToWideChar(cs.page, 0, bytes, length, wide, count);
  const int result = put_wide(out, wide, n);
  free(wide);
  return result;
}

}  // namespace

int cmime_utf8_code_page(const char *charset, const char *bytes, int32_t length, cstring *out) {
  const charset_page *cs = page_of(charset);
  if (cs == nullptr || (cs->kind != page_kind::table && IsValidCodePage(cs->page) == 0)) return -1;
  switch (cs->kind) {
    case page_kind::iso2022jp:
      return decode_iso2022jp(*cs, bytes, length, out);
    case page_kind::utf7:
      return decode_whole(*cs, bytes, length, out);
    default:
      return decode_characters(*cs, bytes, length, out);
  }
}
#endif
