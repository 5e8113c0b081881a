// cmime_utf8_charset - bytes of a named charset as UTF-8
//
// The conversion is glibc's iconv. The charset name comes from the message,
// so it is checked first: only the characters of registered charset names
// are let through (letters, digits and . _ : + - ( )), at most
// CMIME_CHARSET_MAX of them. That keeps iconv's own "//" option syntax
// (//TRANSLIT, //IGNORE) and anything path-like out of iconv_open.
//
// A byte sequence the charset does not define becomes U+FFFD and the
// conversion goes on after its first byte; a sequence cut off at the end of
// the word becomes one U+FFFD. The UTF-8 iconv hands back goes through
// cmime_utf8_text once more, which keeps it and replaces the characters XML
// does not allow (a control byte from a Q escape, say).
//
// The Windows build has no iconv: there the system's code pages convert
// (cmime_utf8_code_page), and a charset they do not cover is unknown, whose
// words the caller reads as raw bytes.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#ifndef _WIN32
#include <iconv.h>
#endif

#include "mime/cmime_internal.h"
#include "support/raii.h"

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("._:+-()", c) != nullptr);
}

// The charset part of an RFC 2231 "charset*language" name, lower-cased into
// name[CMIME_CHARSET_MAX + 1]; false when it is not a charset name.
bool charset_name(const char *charset, int32_t length, char *name) {
  const void *star = memchr(charset, '*', static_cast<size_t>(length));
  if (star != nullptr) length = static_cast<int32_t>(static_cast<const char *>(star) - charset);
  if (length <= 0 || length > CMIME_CHARSET_MAX) return false;
  for (int32_t i = 0; i < length; ++i) {
    char c = charset[i];
    if (!name_char(c)) return false;
    name[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  name[length] = '\0';
  return true;
}

bool one_of(const char *name, std::initializer_list<const char *> names) {
  for (const char *candidate : names)
    if (strcmp(name, candidate) == 0) return true;
  return false;
}

// Text declared UTF-8: each well-formed sequence kept, each other byte
// U+FFFD. Returns 0, or -1 when memory is exhausted.
int utf8_words(const char *bytes, int32_t length, cstring *out) {
  for (int32_t i = 0; i < length;) {
    uint32_t code = 0xFFFD;
    int32_t n = cmime_utf8_sequence(bytes + i, length - i, &code);
    if (cmime_utf8_put(out, n > 0 ? code : 0xFFFD) != 0) return -1;
    i += n > 0 ? n : 1;
  }
  return 0;
}

// Drops what a failed conversion appended; returns -1.
int drop_from(cstring *out, int32_t length) {
  out->length = length;
  out->buffer[length] = '\0';
  return -1;
}

#ifndef _WIN32
int iconv_release(iconv_t cd) { return iconv_close(cd); }

// Converts into `utf8` (a scratch string); -1 when memory is exhausted.
int convert(iconv_t cd, const char *bytes, int32_t length, cstring *utf8) {
  char chunk[4096];
  auto *in = const_cast<char *>(bytes);
  size_t in_left = static_cast<size_t>(length);
  bool flushing = false;
  for (;;) {
    char *out = chunk;
    size_t out_left = sizeof chunk;
    size_t result = flushing ? iconv(cd, nullptr, nullptr, &out, &out_left)
                             : iconv(cd, &in, &in_left, &out, &out_left);
    int error = result == static_cast<size_t>(-1) ? errno : 0;
    int produced = static_cast<int>(sizeof chunk - out_left);
    int32_t before = utf8->length;
    cstring_strcat_imp(utf8, chunk, produced);
    if (utf8->length != before + produced) return -1;
    if (error == E2BIG) continue;
    if (error != 0 && error != EILSEQ && error != EINVAL)
      return cmime_utf8_put(utf8, 0xFFFD);  // the conversion cannot go on
    if (error == EILSEQ || error == EINVAL) {
      // Not a character of this charset, or one cut off at the end.
      if (cmime_utf8_put(utf8, 0xFFFD) != 0) return -1;
      if (error == EINVAL) in_left = 0;
      if (in_left > 0) {
        ++in;
        --in_left;
      }
      continue;
    }
    if (flushing) return 0;
    if (in_left == 0) flushing = true;  // return a stateful charset to its initial state
  }
}
#endif

}  // namespace

int cmime_utf8_charset(const char *charset, int32_t charset_length, const char *bytes,
                       int32_t length, cstring *out) {
  char name[CMIME_CHARSET_MAX + 1];
  if (out == nullptr || charset == nullptr || !charset_name(charset, charset_length, name))
    return -1;
  if (bytes == nullptr || length < 0) length = 0;
  // US-ASCII is what programs declare when they declare nothing in
  // particular: its 8-bit bytes follow the raw-byte rule.
  if (one_of(name, {"us-ascii", "ascii", "us", "ansi_x3.4-1968"}))
    return cmime_utf8_text(bytes, length, out);
  int32_t before = out->length;
  if (one_of(name, {"utf-8", "utf8"})) {
    if (utf8_words(bytes, length, out) == 0) return 0;
    return drop_from(out, before);
  }
#ifdef _WIN32
  cstring_owner utf8(cstring_new(length < (1 << 20) ? length * 2 : 1 << 21));
  if (utf8 == nullptr || cmime_utf8_code_page(name, bytes, length, utf8.get()) != 0) return -1;
#else
  // ISO-8859-1 is read as its superset Windows-1252, as mail programs do.
  const char *from = one_of(name, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1"})
                         ? "WINDOWS-1252"
                         : name;
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  torvane::scope_exit close_cd([cd] { iconv_release(cd); });
  cstring_owner utf8(cstring_new(length < (1 << 20) ? length * 2 : 1 << 21));
  if (utf8 == nullptr) return -1;
  if (length > 0 && convert(cd, bytes, length, utf8.get()) != 0) return -1;
#endif
  if (cmime_utf8_text(utf8->buffer, utf8->length, out) == 0) return 0;
  return drop_from(out, before);
}
