// cxml_node_tostring_clean_element - a name reduced to safe name characters
//
// The cleaned copy as a string of its own (cxml_clean_name_put has the
// rules), for a caller that keeps or compares it.
#include "xml/cxml_internal.h"

cstring *cxml_node_tostring_clean_element(const cstring *name) {
  if (name == nullptr || name->buffer == nullptr) return nullptr;
  cstring *out = cstring_new(name->length + 2);
  if (out == nullptr) return nullptr;
  if (cxml_clean_name_put(name->buffer, name->length, out) < 0) cstring_destroy(&out);
  return out;
}
