// cxml_tree_next - in-order successor of an entry of an element's tree
//
// The leftmost entry of the right subtree, or else where the thread leads.
#include "xml/cxml_internal.h"

cxml_link *cxml_tree_next(const cxml_link *entry) {
  if (cxml_link *right = cxml_right(entry)) return cxml_tree_first(right);
  return cxml_as_link(entry->right & ~cxml_thread);
}
