// cxml_tree_insert - file an entry in an element's tree and rebalance it
//
// A red-black tree: the new entry goes in as a red leaf behind every entry
// of the same key (so equal names keep their order), then red-red pairs are
// repaired by recolouring on the way up and at most two rotations. The
// height stays below 2 log2(n + 1), so a header block of thousands of
// fields costs O(log n) per field in any order of names, and the path walked
// down (which stands in for parent links) always fits its array.
//
// Threads: an entry without a right child points to the entry after it. A
// new left leaf is followed by its parent; a new right leaf takes over its
// parent's thread. A rotation keeps every thread right: only the entry that
// loses its right child (left rotation) gets one, to the entry that took its
// place, and only the one that gains a right child in place of its thread
// (right rotation) drops one.
#include "xml/cxml_internal.h"

namespace {

// Deepest path: 2 log2(n + 1) for at most 2^63 entries, and the new leaf.
constexpr int max_path = 130;

bool is_red(const cxml_link *link) { return link != nullptr && (link->left & cxml_red) != 0; }
void set_red(cxml_link *link) { link->left |= cxml_red; }
void set_black(cxml_link *link) { link->left &= ~cxml_red; }

void set_left(cxml_link *link, const cxml_link *child) {
  link->left = cxml_as_bits(child) | (link->left & cxml_left_bits);
}

// Puts `to` where `from` hangs below `parent` (or at the root).
void replace_child(cxml_link **root, cxml_link *parent, const cxml_link *from, cxml_link *to) {
  if (parent == nullptr)
    *root = to;
  else if (cxml_left(parent) == from)
    set_left(parent, to);
  else
    parent->right = cxml_as_bits(to);
}

// x's right child y takes x's place; x becomes y's left child.
void rotate_left(cxml_link **root, cxml_link *parent, cxml_link *x) {
  cxml_link *y = cxml_right(x);
  cxml_link *inner = cxml_left(y);
  x->right = inner != nullptr ? cxml_as_bits(inner) : cxml_as_bits(y) | cxml_thread;
  set_left(y, x);
  replace_child(root, parent, x, y);
}

// x's left child y takes x's place; x becomes y's right child.
void rotate_right(cxml_link **root, cxml_link *parent, cxml_link *x) {
  cxml_link *y = cxml_left(x);
  set_left(x, cxml_right(y));  // y's thread, if it had one, led to x
  y->right = cxml_as_bits(x);
  replace_child(root, parent, x, y);
}

// Rotates x left (its right child takes its place) or right.
void rotate(cxml_link **root, cxml_link *parent, cxml_link *x, bool to_left) {
  if (to_left)
    rotate_left(root, parent, x);
  else
    rotate_right(root, parent, x);
}

// path[0] is the root and path[depth - 1] the new entry's parent.
void rebalance(cxml_link **root, cxml_link **path, int depth, cxml_link *node) {
  int at = depth - 1;  // index of node's parent
  while (at >= 1 && is_red(path[at])) {
    cxml_link *parent = path[at];
    cxml_link *grand = path[at - 1];  // a red entry is never the root
    cxml_link *above = at >= 2 ? path[at - 2] : nullptr;
    bool left_side = cxml_left(grand) == parent;
    cxml_link *uncle = left_side ? cxml_right(grand) : cxml_left(grand);
    if (is_red(uncle)) {
      set_black(parent);
      set_black(uncle);
      set_red(grand);
      node = grand;
      at -= 2;
      continue;
    }
    // An inner grandchild is first turned outward, then the grandparent is
    // rotated away from the parent's side.
    if (node == (left_side ? cxml_right(parent) : cxml_left(parent))) {
      rotate(root, grand, parent, left_side);
      parent = node;
    }
    set_black(parent);
    set_red(grand);
    rotate(root, above, grand, !left_side);
    break;
  }
  set_black(*root);
}

}  // namespace

void cxml_tree_insert(cxml_link **root, cxml_link *entry, bool attribute, const char *name) {
  cxml_link *path[max_path];
  int depth = 0;
  bool go_left = false;
  for (cxml_link *at = *root; at != nullptr; at = go_left ? cxml_left(at) : cxml_right(at)) {
    path[depth++] = at;
    go_left = cxml_tree_compare(attribute, name, at) < 0;
  }
  entry->left = cxml_red | (attribute ? cxml_attribute : 0);
  if (depth == 0) {
    entry->right = 0;
    *root = entry;
  } else if (cxml_link *parent = path[depth - 1]; go_left) {
    entry->right = cxml_as_bits(parent) | cxml_thread;
    set_left(parent, entry);
  } else {
    entry->right = parent->right;  // the parent's thread
    parent->right = cxml_as_bits(entry);
  }
  rebalance(root, path, depth, entry);
}
