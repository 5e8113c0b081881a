// cxml_node_next - next child of an element with a given name
//
// Same-named children are neighbours in name order and keep the order in
// which they were added, so the iteration finds the first with a lookup and
// then steps to the following entry as long as its name still matches. The
// cursor stays on the first entry with another name (or on the last entry),
// which is why each loop starts with cxml_node_iterate. Children sort after
// every attribute, so the entry after a child is always a child.
#include <cstring>

#include "xml/cxml_internal.h"

// The next child, without the observer's report.
static xml_node *step(xml_node *element, const char *name) {
  if (element->cursor == nullptr) {
    cxml_link *first = cxml_tree_find(element->entries, false, name);
    if (first == nullptr) return nullptr;
    element->cursor = cxml_link_element(first);
    return element->cursor;
  }
  cxml_link *following = cxml_tree_next(&element->cursor->link);
  if (following == nullptr) return nullptr;
  element->cursor = cxml_link_element(following);
  // Compare with the key (the name up to its first zero byte, as filed).
  if (strcmp(cxml_link_name(following), name) != 0) return nullptr;
  return element->cursor;
}

xml_node *cxml_node_next(clog_info * /*log*/, xml_node *element, const char *name) {
  if (element == nullptr || name == nullptr) return nullptr;
  const cxml_observer *observer = cxml_current_observer();
  xml_node *child = element->entries != nullptr ? step(element, name) : nullptr;
  if (observer != nullptr) observer->child(element, name, child, observer->context);
  return child;
}
