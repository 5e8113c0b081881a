// cxml_tree_insert - file an entry in an element's tree and rebalance it
//
// A red-black tree with parent links: the new entry goes in as a red leaf
// behind every entry of the same key (so equal names keep their order), then
// red-red pairs are repaired by recolouring on the way up and at most two
// rotations. The height stays below 2 log2(n + 1), so a header block of
// thousands of fields costs O(log n) per field in any order of names.
#include "xml/cxml_internal.h"

namespace {

bool is_red(const cxml_link *link) { return link != nullptr && (link->up & cxml_red) != 0; }
void set_red(cxml_link *link) { link->up |= cxml_red; }
void set_black(cxml_link *link) { link->up &= ~cxml_red; }

void set_parent(cxml_link *link, cxml_link *parent) {
  link->up = reinterpret_cast<uintptr_t>(parent) | (link->up & cxml_link_bits);
}

// Puts `to` where `from` hangs below `parent` (or at the root).
void replace_child(cxml_link **root, cxml_link *parent, cxml_link *from, cxml_link *to) {
  if (parent == nullptr)
    *root = to;
  else if (parent->left == from)
    parent->left = to;
  else
    parent->right = to;
}

void rotate_left(cxml_link **root, cxml_link *x) {
  cxml_link *y = x->right;
  x->right = y->left;
  if (y->left != nullptr) set_parent(y->left, x);
  cxml_link *parent = cxml_link_parent(x);
  set_parent(y, parent);
  replace_child(root, parent, x, y);
  y->left = x;
  set_parent(x, y);
}

void rotate_right(cxml_link **root, cxml_link *x) {
  cxml_link *y = x->left;
  x->left = y->right;
  if (y->right != nullptr) set_parent(y->right, x);
  cxml_link *parent = cxml_link_parent(x);
  set_parent(y, parent);
  replace_child(root, parent, x, y);
  y->right = x;
  set_parent(x, y);
}

void rebalance(cxml_link **root, cxml_link *node) {
  for (;;) {
    cxml_link *parent = cxml_link_parent(node);
    if (!is_red(parent)) break;
    cxml_link *grand = cxml_link_parent(parent);  // a red entry is never the root
    bool left_side = grand->left == parent;
    cxml_link *uncle = left_side ? grand->right : grand->left;
    if (is_red(uncle)) {
      set_black(parent);
      set_black(uncle);
      set_red(grand);
      node = grand;
      continue;
    }
    if (left_side) {
      if (node == parent->right) {
        rotate_left(root, parent);
        node = parent;
        parent = cxml_link_parent(node);
      }
      set_black(parent);
      set_red(grand);
      rotate_right(root, grand);
    } else {
      if (node == parent->left) {
        rotate_right(root, parent);
        node = parent;
        parent = cxml_link_parent(node);
      }
      set_black(parent);
      set_red(grand);
      rotate_left(root, grand);
    }
    break;
  }
  set_black(*root);
}

}  // namespace

void cxml_tree_insert(cxml_link **root, cxml_link *entry, bool attribute, const char *name) {
  cxml_link *parent = nullptr;
  bool go_left = false;
  for (cxml_link *at = *root; at != nullptr; at = go_left ? at->left : at->right) {
    parent = at;
    go_left = cxml_tree_compare(attribute, name, at) < 0;
  }
  entry->left = nullptr;
  entry->right = nullptr;
  entry->up = reinterpret_cast<uintptr_t>(parent) | cxml_red | (attribute ? cxml_attribute : 0);
  if (parent == nullptr)
    *root = entry;
  else if (go_left)
    parent->left = entry;
  else
    parent->right = entry;
  rebalance(root, entry);
}
