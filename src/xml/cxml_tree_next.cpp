// cxml_tree_next - in-order successor of an entry of an element's tree
//
// The leftmost entry of the right subtree, or else the first ancestor
// reached from its left side.
#include "xml/cxml_internal.h"

cxml_link *cxml_tree_next(const cxml_link *entry) {
  if (entry->right != nullptr) return cxml_tree_first(entry->right);
  const cxml_link *parent = cxml_link_parent(entry);
  while (parent != nullptr && parent->right == entry) {
    entry = parent;
    parent = cxml_link_parent(entry);
  }
  return const_cast<cxml_link *>(parent);
}
