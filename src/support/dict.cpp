// dict - ordered multimap as a red-black tree with an embedded sentinel
//
// Every absent link points to the sentinel (dict_nilnode), whose dict_left
// is the root; its parent link is scratch space that the removal repair uses
// when the sentinel stands in for a removed child. Equal keys always go to
// the right on insertion, so they keep their insertion order in every
// in-order walk (rotations do not change that order), and a lookup with
// duplicates walks on to the leftmost equal entry.
//
// Whole-tree checks (membership walk before insertion, dict_verify after
// every change) cost O(n) per change; they run only in TORVANE_CHECKING
// builds, leaving insertion, deletion and lookup O(log n).
#include "support/dict.h"

#include <cassert>
#include <cstdlib>
#include <initializer_list>

#ifdef TORVANE_CHECKING
#define DICT_CHECK(cond) assert(cond)
#else
#define DICT_CHECK(cond) ((void)0)
#endif

static dnode *nil_of(dict *d) { return &d->dict_nilnode; }

// The parent lives halved beside the colour bit (see dnode in dict.h).
static dnode *parent_of(const dnode *node) {
  return reinterpret_cast<dnode *>(static_cast<uintptr_t>(node->dict_parent_half) << 1);
}
static void set_parent(dnode *node, const dnode *parent) {
  auto address = reinterpret_cast<uintptr_t>(parent);
  assert((address & 1) == 0);
  node->dict_parent_half = address >> 1;
}
static dnode *root_of(dict *d) { return d->dict_nilnode.dict_left; }

// --- default node allocation ------------------------------------------------

static dnode *heap_node_alloc(void *) { return static_cast<dnode *>(malloc(sizeof(dnode))); }
static void heap_node_free(dnode *node, void *) { free(node); }

// --- rotations ----------------------------------------------------------------

static void replace_child(dnode *parent, dnode *old_child, dnode *new_child) {
  if (parent->dict_left == old_child) {
    parent->dict_left = new_child;
  } else {
    assert(parent->dict_right == old_child);
    parent->dict_right = new_child;
  }
}

static void rotate_left(dnode *upper) {
  dnode *lower = upper->dict_right;
  upper->dict_right = lower->dict_left;
  set_parent(lower->dict_left, upper);
  set_parent(lower, parent_of(upper));
  replace_child(parent_of(upper), upper, lower);
  lower->dict_left = upper;
  set_parent(upper, lower);
}

static void rotate_right(dnode *upper) {
  dnode *lower = upper->dict_left;
  upper->dict_left = lower->dict_right;
  set_parent(lower->dict_right, upper);
  set_parent(lower, parent_of(upper));
  replace_child(parent_of(upper), upper, lower);
  lower->dict_right = upper;
  set_parent(upper, lower);
}

// --- making and releasing -------------------------------------------------------

dict *dict_init(dict *d, uint32_t maxcount, dict_comp_t compare) {
  d->dict_nilnode.dict_left = nil_of(d);
  d->dict_nilnode.dict_right = nil_of(d);
  set_parent(nil_of(d), nil_of(d));
  d->dict_nilnode.dict_color = dnode_black;
  d->dict_nilnode.dict_key = nullptr;
  d->dict_nilnode.dict_value = nullptr;
  d->dict_nodecount = 0;
  d->dict_maxcount = maxcount;
  d->dict_compare = compare;
  d->dict_nodealloc = heap_node_alloc;
  d->dict_nodefree = heap_node_free;
  d->dict_nodectx = nullptr;
  d->dict_dupes = 0;
  return d;
}

dict *dict_create(uint32_t maxcount, dict_comp_t compare) {
  auto *d = static_cast<dict *>(malloc(sizeof(dict)));
  return d != nullptr ? dict_init(d, maxcount, compare) : nullptr;
}

void dict_init_like(dict *d, const dict *model) {
  dict_init(d, model->dict_maxcount, model->dict_compare);
  d->dict_nodealloc = model->dict_nodealloc;
  d->dict_nodefree = model->dict_nodefree;
  d->dict_nodectx = model->dict_nodectx;
  d->dict_dupes = model->dict_dupes;
}

void dict_allow_dupes(dict *d) { d->dict_dupes = 1; }

void dict_set_allocator(dict *d, dnode_alloc_t alloc, dnode_free_t release, void *context) {
  assert(dict_count(d) == 0);
  assert((alloc == nullptr && release == nullptr) || (alloc != nullptr && release != nullptr));
  d->dict_nodealloc = alloc != nullptr ? alloc : heap_node_alloc;
  d->dict_nodefree = release != nullptr ? release : heap_node_free;
  d->dict_nodectx = context;
}

static void free_subtree(dict *d, dnode *node) {
  if (node == nil_of(d)) return;
  free_subtree(d, node->dict_left);
  free_subtree(d, node->dict_right);
  d->dict_nodefree(node, d->dict_nodectx);
}

void dict_free_nodes(dict *d) {
  free_subtree(d, root_of(d));
  d->dict_nodecount = 0;
  d->dict_nilnode.dict_left = nil_of(d);
  d->dict_nilnode.dict_right = nil_of(d);
}

void dict_free(dict *d) { dict_free_nodes(d); }

void dict_destroy(dict *d) {
  assert(dict_isempty(d));
  free(d);
}

// --- insertion ----------------------------------------------------------------------

static void insert_repair(dict *d, dnode *node) {
  dnode *parent = parent_of(node);
  while (parent->dict_color == dnode_red) {
    dnode *grandpa = parent_of(parent);
    bool parent_is_left = parent == grandpa->dict_left;
    dnode *uncle = parent_is_left ? grandpa->dict_right : grandpa->dict_left;
    if (uncle->dict_color == dnode_red) {
      parent->dict_color = dnode_black;
      uncle->dict_color = dnode_black;
      grandpa->dict_color = dnode_red;
      node = grandpa;
      parent = parent_of(node);
      continue;
    }
    if (parent_is_left) {
      if (node == parent->dict_right) {
        rotate_left(parent);
        parent = node;
      }
      parent->dict_color = dnode_black;
      grandpa->dict_color = dnode_red;
      rotate_right(grandpa);
    } else {
      if (node == parent->dict_left) {
        rotate_right(parent);
        parent = node;
      }
      parent->dict_color = dnode_black;
      grandpa->dict_color = dnode_red;
      rotate_left(grandpa);
    }
    break;
  }
  root_of(d)->dict_color = dnode_black;
}

void dict_insert(dict *d, dnode *node, const void *key) {
  assert(!dict_isfull(d));
  assert(!dnode_is_in_a_dict(node));
  DICT_CHECK(!dict_contains(d, node));
  node->dict_key = key;
  dnode *nil = nil_of(d);
  dnode *parent = nil;
  dnode *where = root_of(d);
  int result = -1;
  while (where != nil) {
    parent = where;
    result = d->dict_compare(key, where->dict_key);
    assert(d->dict_dupes || result != 0);  // equal key in a map without duplicates
    where = result < 0 ? where->dict_left : where->dict_right;
  }
  if (result < 0)
    parent->dict_left = node;  // an empty map: the sentinel's left is the root
  else
    parent->dict_right = node;
  set_parent(node, parent);
  node->dict_left = nil;
  node->dict_right = nil;
  node->dict_color = dnode_red;
  d->dict_nodecount++;
  insert_repair(d, node);
  DICT_CHECK(dict_verify(d));
}

int dict_alloc_insert(dict *d, const void *key, void *value) {
  dnode *node = d->dict_nodealloc(d->dict_nodectx);
  if (node == nullptr) return 0;
  dnode_init(node, value);
  dict_insert(d, node, key);
  return 1;
}

// --- deletion -------------------------------------------------------------------------

// Unlinks `node` structurally; returns the child that took the removed
// position (possibly the sentinel, whose parent is then set). Afterwards
// node's colour is that of the position that left the tree.
static dnode *unlink_node(dict *d, dnode *node) {
  dnode *nil = nil_of(d);
  dnode *parent = parent_of(node);
  if (node->dict_left == nil || node->dict_right == nil) {
    dnode *child = node->dict_left != nil ? node->dict_left : node->dict_right;
    set_parent(child, parent);
    replace_child(parent, node, child);
    return child;
  }
  // Two children: the successor takes node's place and colour.
  dnode *next = dict_next(d, node);
  assert(next != nullptr && next->dict_left == nil);
  dnode *next_parent = parent_of(next);
  dnode *child = next->dict_right;
  set_parent(child, next_parent);
  replace_child(next_parent, next, child);
  set_parent(next, parent);
  next->dict_left = node->dict_left;
  next->dict_right = node->dict_right;
  set_parent(next->dict_left, next);
  set_parent(next->dict_right, next);
  replace_child(parent, node, next);
  int color = next->dict_color;
  next->dict_color = node->dict_color;
  node->dict_color = color;
  return child;
}

static void delete_repair(dict *d, dnode *child) {
  while (child != root_of(d) && child->dict_color == dnode_black) {
    dnode *parent = parent_of(child);
    bool child_is_left = child == parent->dict_left;
    dnode *sister = child_is_left ? parent->dict_right : parent->dict_left;
    assert(sister != nil_of(d));
    if (sister->dict_color == dnode_red) {
      sister->dict_color = dnode_black;
      parent->dict_color = dnode_red;
      child_is_left ? rotate_left(parent) : rotate_right(parent);
      sister = child_is_left ? parent->dict_right : parent->dict_left;
    }
    dnode *near_nephew = child_is_left ? sister->dict_left : sister->dict_right;
    dnode *far_nephew = child_is_left ? sister->dict_right : sister->dict_left;
    if (near_nephew->dict_color == dnode_black && far_nephew->dict_color == dnode_black) {
      sister->dict_color = dnode_red;
      child = parent;
      continue;
    }
    if (far_nephew->dict_color == dnode_black) {
      near_nephew->dict_color = dnode_black;
      sister->dict_color = dnode_red;
      child_is_left ? rotate_right(sister) : rotate_left(sister);
      sister = child_is_left ? parent->dict_right : parent->dict_left;
      far_nephew = child_is_left ? sister->dict_right : sister->dict_left;
    }
    sister->dict_color = parent->dict_color;
    far_nephew->dict_color = dnode_black;
    parent->dict_color = dnode_black;
    child_is_left ? rotate_left(parent) : rotate_right(parent);
    break;
  }
  child->dict_color = dnode_black;
  root_of(d)->dict_color = dnode_black;
}

dnode *dict_delete(dict *d, dnode *node) {
  assert(!dict_isempty(d));
  assert(dnode_is_in_a_dict(node));
  DICT_CHECK(dict_contains(d, node));
  dnode *child = unlink_node(d, node);
  if (node->dict_color == dnode_black) delete_repair(d, child);
  d->dict_nilnode.dict_color = dnode_black;
  node->dict_left = node->dict_right = nullptr;
  set_parent(node, nullptr);
  d->dict_nodecount--;
  DICT_CHECK(dict_verify(d));
  return node;
}

void dict_delete_free(dict *d, dnode *node) {
  dict_delete(d, node);
  d->dict_nodefree(node, d->dict_nodectx);
}

// --- finding -------------------------------------------------------------------------------

dnode *dict_lookup(dict *d, const void *key) {
  dnode *nil = nil_of(d);
  dnode *where = root_of(d);
  while (where != nil) {
    int result = d->dict_compare(key, where->dict_key);
    if (result < 0) {
      where = where->dict_left;
    } else if (result > 0) {
      where = where->dict_right;
    } else if (!d->dict_dupes) {
      return where;
    } else {
      // Walk on to the leftmost equal entry: in the left subtree of an equal
      // node, every key that is not equal is smaller, so step right past it.
      dnode *found;
      do {
        found = where;
        where = where->dict_left;
        while (where != nil && d->dict_compare(key, where->dict_key) != 0)
          where = where->dict_right;
      } while (where != nil);
      return found;
    }
  }
  return nullptr;
}

dnode *dict_lower_bound(dict *d, const void *key) {
  dnode *nil = nil_of(d);
  dnode *where = root_of(d);
  dnode *candidate = nullptr;
  while (where != nil) {
    int result = d->dict_compare(key, where->dict_key);
    if (result > 0) {
      where = where->dict_right;
    } else {
      candidate = where;
      if (result == 0 && !d->dict_dupes) break;
      where = where->dict_left;
    }
  }
  return candidate;
}

dnode *dict_upper_bound(dict *d, const void *key) {
  dnode *nil = nil_of(d);
  dnode *where = root_of(d);
  dnode *candidate = nullptr;
  while (where != nil) {
    int result = d->dict_compare(key, where->dict_key);
    if (result < 0) {
      where = where->dict_left;
    } else {
      candidate = where;
      if (result == 0 && !d->dict_dupes) break;
      where = where->dict_right;
    }
  }
  return candidate;
}

// --- walking -------------------------------------------------------------------------------

dnode *dict_first(dict *d) {
  dnode *nil = nil_of(d);
  dnode *node = root_of(d);
  if (node == nil) return nullptr;
  while (node->dict_left != nil) node = node->dict_left;
  return node;
}

dnode *dict_last(dict *d) {
  dnode *nil = nil_of(d);
  dnode *node = root_of(d);
  if (node == nil) return nullptr;
  while (node->dict_right != nil) node = node->dict_right;
  return node;
}

dnode *dict_next(dict *d, dnode *node) {
  dnode *nil = nil_of(d);
  if (node->dict_right != nil) {
    node = node->dict_right;
    while (node->dict_left != nil) node = node->dict_left;
    return node;
  }
  dnode *parent = parent_of(node);
  while (parent != nil && node == parent->dict_right) {
    node = parent;
    parent = parent_of(node);
  }
  return parent != nil ? parent : nullptr;
}

dnode *dict_prev(dict *d, dnode *node) {
  dnode *nil = nil_of(d);
  if (node->dict_left != nil) {
    node = node->dict_left;
    while (node->dict_right != nil) node = node->dict_right;
    return node;
  }
  dnode *parent = parent_of(node);
  while (parent != nil && node == parent->dict_left) {
    node = parent;
    parent = parent_of(node);
  }
  return parent != nil ? parent : nullptr;
}

void dict_process(dict *d, void *context, dnode_process_t fn) {
  for (dnode *node = dict_first(d); node != nullptr;) {
    dnode *next = dict_next(d, node);
    fn(d, node, context);
    node = next;
  }
}

uint32_t dict_count(const dict *d) { return d->dict_nodecount; }
int dict_isempty(const dict *d) { return d->dict_nodecount == 0; }
int dict_isfull(const dict *d) { return d->dict_nodecount == d->dict_maxcount; }

int dict_contains(dict *d, dnode *node) {
  for (dnode *walk = dict_first(d); walk != nullptr; walk = dict_next(d, walk))
    if (walk == node) return 1;
  return 0;
}

int dict_similar(const dict *a, const dict *b) {
  return a->dict_compare == b->dict_compare && a->dict_nodealloc == b->dict_nodealloc &&
         a->dict_nodefree == b->dict_nodefree && a->dict_nodectx == b->dict_nodectx &&
         a->dict_dupes == b->dict_dupes;
}

// --- verification ----------------------------------------------------------------------------

// Black height of the subtree, or -1 when links, colours or heights are
// wrong anywhere in it. `budget` bounds the nodes visited, so a damaged
// tree with a cycle cannot keep the check going for ever.
static int check_subtree(dict *d, dnode *node, uint64_t *budget) {
  dnode *nil = nil_of(d);
  if (node == nil) return 1;
  if (*budget == 0) return -1;
  --*budget;
  if (node->dict_left == nullptr || node->dict_right == nullptr) return -1;
  for (dnode *child : {node->dict_left, node->dict_right}) {
    if (child == nil) continue;
    if (parent_of(child) != node) return -1;
    if (node->dict_color == dnode_red && child->dict_color == dnode_red) return -1;
  }
  int left = check_subtree(d, node->dict_left, budget);
  int right = check_subtree(d, node->dict_right, budget);
  if (left < 0 || right < 0 || left != right) return -1;
  return left + (node->dict_color == dnode_black ? 1 : 0);
}

static bool check_order(dict *d) {
  dnode *first = dict_first(d);
  if (first == nullptr) return true;
  for (dnode *next = dict_next(d, first); next != nullptr;
       first = next, next = dict_next(d, next)) {
    int result = d->dict_compare(first->dict_key, next->dict_key);
    if (d->dict_dupes ? result > 0 : result >= 0) return false;
  }
  return true;
}

int dict_verify(dict *d) {
  dnode *nil = nil_of(d);
  dnode *root = root_of(d);
  if (nil->dict_color != dnode_black || nil->dict_right != nil) return 0;
  if (root == nil) return d->dict_nodecount == 0;
  if (parent_of(root) != nil || root->dict_color != dnode_black) return 0;
  uint64_t budget = uint64_t{d->dict_nodecount} + 1;
  if (check_subtree(d, root, &budget) < 0) return 0;
  if (budget != 1) return 0;  // visited exactly dict_nodecount nodes
  return check_order(d) ? 1 : 0;
}

// --- bulk building ----------------------------------------------------------------------------
//
// Supplied nodes are chained through dict_right in the load record (whose
// sentinel's dict_right is the first node and dict_left the last). The end
// builds a tree of the n nodes by repeated halving, which fills every level
// but the lowest; the nodes of that lowest, incomplete level are red, all
// others black, so every path has the same number of black nodes.

void dict_load_begin(dict_load *load, dict *d) {
  assert(dict_isempty(d));
  load->dict_dictptr = d;
  load->dict_nilnode.dict_left = &load->dict_nilnode;
  load->dict_nilnode.dict_right = &load->dict_nilnode;
  set_parent(&load->dict_nilnode, nullptr);
  load->dict_nilnode.dict_color = dnode_black;
  load->dict_nilnode.dict_key = nullptr;
  load->dict_nilnode.dict_value = nullptr;
}

void dict_load_next(dict_load *load, dnode *node, const void *key) {
  dict *d = load->dict_dictptr;
  dnode *chain = &load->dict_nilnode;
  assert(!dict_isfull(d));
  assert(!dnode_is_in_a_dict(node));
  if (chain->dict_left != chain) {
    int result = d->dict_compare(key, chain->dict_left->dict_key);
    assert(d->dict_dupes ? result >= 0 : result > 0);  // input must be ascending
  }
  node->dict_key = key;
  node->dict_right = chain;
  node->dict_left = chain;  // marks the node as taken while it waits
  set_parent(node, chain);
  if (chain->dict_right == chain)
    chain->dict_right = node;
  else
    chain->dict_left->dict_right = node;
  chain->dict_left = node;
  d->dict_nodecount++;
}

// Builds a subtree of `count` chained nodes starting at *next; `full` is the
// number of complete levels of the whole tree.
static dnode *build_subtree(dict *d, dnode **next, uint32_t count, unsigned depth, unsigned full) {
  dnode *nil = nil_of(d);
  if (count == 0) return nil;
  uint32_t left_count = (count - 1) / 2;
  dnode *left = build_subtree(d, next, left_count, depth + 1, full);
  dnode *node = *next;
  *next = node->dict_right;
  dnode *right = build_subtree(d, next, count - 1 - left_count, depth + 1, full);
  node->dict_left = left;
  node->dict_right = right;
  if (left != nil) set_parent(left, node);
  if (right != nil) set_parent(right, node);
  node->dict_color = depth >= full ? dnode_red : dnode_black;
  return node;
}

void dict_load_end(dict_load *load) {
  dict *d = load->dict_dictptr;
  dnode *nil = nil_of(d);
  uint32_t count = d->dict_nodecount;
  unsigned full = 0;  // complete levels: largest k with 2^k - 1 <= count
  while (full < 32 && ((uint64_t{1} << (full + 1)) - 1) <= count) ++full;
  dnode *next = load->dict_nilnode.dict_right;
  dnode *root = build_subtree(d, &next, count, 0, full);
  nil->dict_left = root;
  nil->dict_right = nil;
  nil->dict_color = dnode_black;
  if (root != nil) {
    set_parent(root, nil);
    root->dict_color = dnode_black;
  }
  load->dict_nilnode.dict_left = load->dict_nilnode.dict_right = &load->dict_nilnode;
  DICT_CHECK(dict_verify(d));
}

// Chains every node of `d` in order through dict_right (links read before
// they are overwritten), appending to *tail; empties d.
static void flatten(dict *d, dnode *node, dnode **head, dnode **tail) {
  if (node == nil_of(d)) return;
  dnode *left = node->dict_left;
  dnode *right = node->dict_right;
  flatten(d, left, head, tail);
  node->dict_right = nullptr;
  if (*tail == nullptr)
    *head = node;
  else
    (*tail)->dict_right = node;
  *tail = node;
  flatten(d, right, head, tail);
}

static dnode *take_chain(dict *d) {
  dnode *head = nullptr;
  dnode *tail = nullptr;
  flatten(d, root_of(d), &head, &tail);
  for (dnode *node = head; node != nullptr; node = node->dict_right) {
    node->dict_left = nullptr;
    set_parent(node, nullptr);
  }
  d->dict_nilnode.dict_left = d->dict_nilnode.dict_right = nil_of(d);
  d->dict_nodecount = 0;
  return head;
}

void dict_merge(dict *dest, dict *source) {
  assert(dict_similar(dest, source));
  if (dest == source) return;
  dnode *mine = take_chain(dest);
  dnode *theirs = take_chain(source);
  dict_load load;
  dict_load_begin(&load, dest);
  while (mine != nullptr || theirs != nullptr) {
    // On equal keys the source's entry goes first.
    bool take_mine = theirs == nullptr ||
                     (mine != nullptr && dest->dict_compare(mine->dict_key, theirs->dict_key) < 0);
    dnode *node = take_mine ? mine : theirs;
    (take_mine ? mine : theirs) = node->dict_right;
    node->dict_right = nullptr;
    dict_load_next(&load, node, node->dict_key);
  }
  dict_load_end(&load);
}

// --- nodes -------------------------------------------------------------------------------------

dnode *dnode_init(dnode *node, void *value) {
  node->dict_value = value;
  node->dict_left = node->dict_right = nullptr;
  set_parent(node, nullptr);
  node->dict_color = dnode_black;
  node->dict_key = nullptr;
  return node;
}

dnode *dnode_create(void *value) {
  auto *node = static_cast<dnode *>(malloc(sizeof(dnode)));
  return node != nullptr ? dnode_init(node, value) : nullptr;
}

void dnode_destroy(dnode *node) {
  assert(!dnode_is_in_a_dict(node));
  free(node);
}

void *dnode_get(const dnode *node) { return node->dict_value; }
const void *dnode_getkey(const dnode *node) { return node->dict_key; }
void dnode_put(dnode *node, void *value) { node->dict_value = value; }

int dnode_is_in_a_dict(const dnode *node) {
  return node->dict_left != nullptr && node->dict_right != nullptr && parent_of(node) != nullptr;
}
