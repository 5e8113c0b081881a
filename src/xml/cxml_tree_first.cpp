// cxml_tree_first - leftmost entry of an element's tree
#include "xml/cxml_internal.h"

cxml_link *cxml_tree_first(const cxml_link *root) {
  if (root == nullptr) return nullptr;
  while (cxml_link *left = cxml_left(root)) root = left;
  return const_cast<cxml_link *>(root);
}
