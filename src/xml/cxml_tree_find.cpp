// cxml_tree_find - first entry of an element's tree under a key
//
// Walks down keeping the leftmost entry not below the key: equal keys lie
// in insertion order, so that is the earliest one filed.
#include "xml/cxml_internal.h"

cxml_link *cxml_tree_find(const cxml_link *root, bool attribute, const char *name) {
  const cxml_link *found = nullptr;
  int found_order = 1;
  while (root != nullptr) {
    int order = cxml_tree_compare(attribute, name, root);
    if (order <= 0) {
      found = root;
      found_order = order;
      root = cxml_left(root);
    } else {
      root = cxml_right(root);
    }
  }
  return found_order == 0 ? const_cast<cxml_link *>(found) : nullptr;
}
