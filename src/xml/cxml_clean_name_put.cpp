// cxml_clean_name_put - append a name reduced to safe name characters
//
// The writer escapes nothing, so every element name, attribute name and
// attribute value goes through this filter: what is left can neither end a
// tag nor a quoted value, and always starts like an XML name. It appends to
// the text being written (or only counts), so the writer needs no string
// of its own per name.
#include "xml/cxml_internal.h"

static bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static bool is_kept(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

int32_t cxml_clean_name_put(const char *name, int32_t length, cstring *out) {
  const auto *in = reinterpret_cast<const unsigned char *>(name);
  int32_t put = 0;
  auto append = [&](const char *bytes, int32_t count) {
    if (out != nullptr && cstring_append(out, bytes, count) != 0) return false;
    put += count;
    return true;
  };
  // An empty name becomes "_".
  if ((length == 0 || (!is_letter(in[0]) && in[0] != '_')) && !append("_", 1)) return -1;
  // Runs of kept bytes go in at once.
  int32_t start = 0;
  for (int32_t i = 0; i <= length; ++i) {
    if (i < length && is_kept(in[i])) continue;
    if (i > start && !append(name + start, i - start)) return -1;
    start = i + 1;
  }
  return put;
}
