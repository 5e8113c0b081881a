// cxml_tree_first_child - first child entry of an element's tree
//
// The children follow the attributes: walking down, an attribute sends the
// search right and a child is the best so far, so the leftmost child is
// found in logarithmic time however many attributes the element has.
#include "xml/cxml_internal.h"

cxml_link *cxml_tree_first_child(const cxml_link *root) {
  const cxml_link *found = nullptr;
  while (root != nullptr) {
    if (cxml_link_is_attribute(root)) {
      root = cxml_right(root);
    } else {
      found = root;
      root = cxml_left(root);
    }
  }
  return const_cast<cxml_link *>(found);
}
