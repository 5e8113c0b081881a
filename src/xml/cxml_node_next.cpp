// cxml_node_next - next child of an element with a given name
//
// Same-named children are neighbours in name order and keep the order in
// which they were added, so the iteration finds the first with a lookup and
// then steps to the following entry as long as its name still matches. The
// cursor stays on the first entry with another name (or on the last entry),
// which is why each loop starts with cxml_node_iterate.
#include <cstring>

#include "support/dict.h"
#include "xml/cxml.h"

xml_node *cxml_node_next(clog_info * /*log*/, xml_node *element, const char *name) {
  if (element == nullptr || name == nullptr || element->subs == nullptr) return nullptr;
  if (element->cursor == nullptr) {
    dnode *first = dict_lookup(element->subs, name);
    if (first == nullptr) return nullptr;
    element->cursor = first;
    return static_cast<xml_node *>(first->dict_value);
  }
  dnode *following = dict_next(element->subs, element->cursor);
  if (following == nullptr) return nullptr;
  element->cursor = following;
  auto *child = static_cast<xml_node *>(following->dict_value);
  // Compare with the key (the name up to its first zero byte, as stored).
  if (strcmp(static_cast<const char *>(following->dict_key), name) != 0) return nullptr;
  return child;
}
