// cxml_node_tostring_clean_element - reduce a name to safe name characters
//
// The writer escapes nothing, so every element name, attribute name and
// attribute value goes through this filter: what is left can neither end a
// tag nor a quoted value, and always starts like an XML name.
#include "xml/cxml_internal.h"

static bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static bool is_kept(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

cstring *cxml_node_tostring_clean_element(const cstring *name) {
  if (name == nullptr || name->buffer == nullptr) return nullptr;
  cstring *out = cstring_new(name->length + 2);
  if (out == nullptr) return nullptr;
  const auto *in = reinterpret_cast<const unsigned char *>(name->buffer);
  // For an empty name this looks at the terminating zero: "" becomes "_".
  if (!is_letter(in[0]) && in[0] != '_') cstring_strcat_imp(out, "_", 1);
  // Copy runs of kept bytes at once; out was sized for the whole name, so
  // these appends never need to grow it.
  int32_t start = 0;
  for (int32_t i = 0; i <= name->length; ++i) {
    if (i < name->length && is_kept(in[i])) continue;
    if (i > start) cstring_strcat_imp(out, name->buffer + start, i - start);
    start = i + 1;
  }
  return out;
}
