// cxml_node_destroy - release an element and everything below it
//
// Without recursion, so that no depth of nesting can exhaust the stack:
// elements still to be released wait in a list linked through their
// `cursor` fields (no longer needed once release has begun). Each element's
// tree is taken apart by rotating left children up until the entry at the
// top has none, then releasing that entry and going on with its right
// subtree: every entry is seen once and nothing is allocated. A thread
// counts as no child: the entry at the top has no entry after it, and a left
// child rotated up gets a real link to the entry its thread led to. An
// attribute is released at once, a child joins the list.
#include <cstdlib>

#include "xml/cxml_internal.h"

// Releases every entry of `element`'s tree, queueing its children on *pending.
static void take_apart(xml_node *element, xml_node **pending) {
  cxml_link *top = element->entries;
  while (top != nullptr) {
    if (cxml_link *left = cxml_left(top)) {
      top->left = cxml_as_bits(cxml_right(left)) | (top->left & cxml_left_bits);
      left->right = cxml_as_bits(top);
      top = left;
      continue;
    }
    cxml_link *rest = cxml_right(top);
    if (cxml_link_is_attribute(top)) {
      free(cxml_link_attribute(top));
    } else {
      xml_node *child = cxml_link_element(top);
      child->cursor = *pending;
      *pending = child;
    }
    top = rest;
  }
  element->entries = nullptr;
}

void cxml_node_destroy(clog_info *log, xml_node **p) {
  if (p == nullptr || *p == nullptr) return;
  xml_node *element = *p;
  *p = nullptr;
  element->cursor = nullptr;
  xml_node *pending = element;
  while (pending != nullptr) {
    xml_node *current = pending;
    pending = current->cursor;
    clog(log, CLOG_TRACE, "XML: xml_node_free(), free the attributes");
    take_apart(current, &pending);
    clog(log, CLOG_TRACE, "XML: xml_node_free(), free the name");
    if (current->name != nullptr && current->name != cxml_inline_name(current))
      cstring_destroy(&current->name);
    clog(log, CLOG_TRACE, "XML: xml_node_free(), free the data");
    cstring_destroy(&current->data);
    clog(log, CLOG_TRACE, "XML: xml_node_free(), free the subs");
    free(current);
  }
}
