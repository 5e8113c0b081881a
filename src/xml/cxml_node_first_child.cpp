// cxml_node_first_child - first child of an element in name order
//
// The children follow the attributes in the element's tree: walking down,
// an attribute sends the search right and a child is the best so far, so
// the leftmost child is found in logarithmic time however many attributes
// the element has.
#include "xml/cxml_internal.h"

xml_node *cxml_node_first_child(clog_info * /*log*/, const xml_node *element) {
  if (element == nullptr || element->child_count == 0) return nullptr;
  const cxml_link *found = nullptr;
  for (const cxml_link *at = element->entries; at != nullptr;) {
    if (cxml_link_is_attribute(at)) {
      at = at->right;
    } else {
      found = at;
      at = at->left;
    }
  }
  return found != nullptr ? cxml_link_element(found) : nullptr;
}
