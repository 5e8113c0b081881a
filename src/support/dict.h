// dict.h - ordered multimap: a red-black tree of opaque keys and values.
//
// Iteration is in ascending key order; with duplicates allowed, an entry
// whose key equals present keys goes after all of them (equal keys keep
// insertion order) and lookups find the first of them. The map owns neither
// keys nor values, only the nodes dict_alloc_insert obtained. Every absent
// link points to the sentinel embedded in the map record. Contract breaches
// (full map, node already in a map, equal key without duplicates, deleting
// a node the map lacks, ...) stop the process through assert().
//
// Insertion, deletion and lookup take O(log n). Builds with TORVANE_CHECKING
// defined also check membership and verify the whole tree on every insertion
// and deletion; dict_verify is always available.
#pragma once

#include <cstdint>

inline constexpr int dnode_red = 0;
inline constexpr int dnode_black = 1;

// The parent link and the colour share one word: a node is aligned to at
// least two bytes, so its parent's address is kept halved and the freed bit
// holds the colour. A node is five words (40 bytes on 64-bit systems, one
// small heap block); a document tree holds tens of thousands of them. The
// parent is the map's business only (dict.cpp reads and writes it).
struct dnode {
  dnode *dict_left;
  dnode *dict_right;
  uintptr_t dict_color : 1;                                // dnode_red or dnode_black
  uintptr_t dict_parent_half : sizeof(uintptr_t) * 8 - 1;  // parent address / 2
  const void *dict_key;                                    // not owned
  void *dict_value;                                        // not owned
};
static_assert(sizeof(dnode) == 5 * sizeof(void *), "dnode packs parent and colour in one word");

// Negative, zero or positive as key1 sorts before, equal to or after key2;
// key1 is always the key being searched for or inserted.
using dict_comp_t = int (*)(const void *key1, const void *key2);
using dnode_alloc_t = dnode *(*)(void *context);
using dnode_free_t = void (*)(dnode *node, void *context);
using dnode_process_t = void (*)(struct dict *d, dnode *node, void *context);

struct dict {
  dnode dict_nilnode;       // sentinel; its dict_left is the root
  uint32_t dict_nodecount;  // number of entries
  uint32_t dict_maxcount;   // largest number of entries
  dict_comp_t dict_compare;
  dnode_alloc_t dict_nodealloc;  // default: one node from the heap
  dnode_free_t dict_nodefree;    // default: back to the heap
  void *dict_nodectx;            // passed to both; null by default
  int dict_dupes;                // 1 when equal keys are allowed
};

// Bulk build state: the map and the chain of nodes supplied so far.
struct dict_load {
  dict *dict_dictptr;
  dnode dict_nilnode;
};

// --- making and releasing maps -------------------------------------------

// New empty map (default allocator, no duplicates). Null when memory is
// exhausted. Empty it with dict_free_nodes, release it with dict_destroy.
[[nodiscard]] dict *dict_create(uint32_t maxcount, dict_comp_t compare);

// Initialises a caller-supplied record as dict_create does; returns it.
dict *dict_init(dict *d, uint32_t maxcount, dict_comp_t compare);

// Initialises an empty map with the settings of `model` (comparison,
// allocator, releaser, context, limit, duplicates flag).
void dict_init_like(dict *d, const dict *model);

// Allows equal keys; call while the map is empty.
void dict_allow_dupes(dict *d);

// Replaces node allocator, releaser and context, on an empty map only; give
// both functions or neither (neither restores the defaults).
void dict_set_allocator(dict *d, dnode_alloc_t alloc, dnode_free_t release, void *context);

// Releases every node through dict_nodefree (keys and values untouched) and
// leaves the map empty and usable.
void dict_free_nodes(dict *d);

// Same as dict_free_nodes.
void dict_free(dict *d);

// Releases a map record made by dict_create; the map must be empty.
void dict_destroy(dict *d);

// --- inserting and removing ----------------------------------------------

// Obtains a node from dict_nodealloc and inserts it with key and value.
// Returns 1, or 0 (map unchanged) when no node could be obtained.
int dict_alloc_insert(dict *d, const void *key, void *value);

// Inserts a caller-supplied node (in no map) under `key`, after any entries
// with an equal key.
void dict_insert(dict *d, dnode *node, const void *key);

// Unlinks a node of this map, clears its links and returns it.
dnode *dict_delete(dict *d, dnode *node);

// dict_delete, then gives the node back through dict_nodefree.
void dict_delete_free(dict *d, dnode *node);

// --- finding and walking ---------------------------------------------------

// Entry with an equal key (the first of equal entries when duplicates are
// allowed), or null.
dnode *dict_lookup(dict *d, const void *key);

// Smallest entry whose key is not below `key` (first of equals), or null.
dnode *dict_lower_bound(dict *d, const void *key);

// Largest entry whose key is not above `key` (last of equals), or null.
dnode *dict_upper_bound(dict *d, const void *key);

// Smallest / largest entry; null for an empty map.
dnode *dict_first(dict *d);
dnode *dict_last(dict *d);

// In-order successor / predecessor; null past either end.
dnode *dict_next(dict *d, dnode *node);
dnode *dict_prev(dict *d, dnode *node);

// Calls fn(d, node, context) for every entry in ascending order; fn may
// delete the node it is given.
void dict_process(dict *d, void *context, dnode_process_t fn);

// Number of entries; 1 when empty; 1 when the count equals dict_maxcount.
uint32_t dict_count(const dict *d);
int dict_isempty(const dict *d);
int dict_isfull(const dict *d);

// 1 when `node` is one of the map's nodes (walks the whole tree).
int dict_contains(dict *d, dnode *node);

// 1 when every invariant holds: search order, red-black colouring, sentinel
// shape, node count; else 0.
int dict_verify(dict *d);

// 1 when both maps share comparison, allocator, releaser, context and the
// duplicates flag.
int dict_similar(const dict *a, const dict *b);

// --- bulk building -----------------------------------------------------------

// Starts building the empty map `d` from entries given in ascending order.
void dict_load_begin(dict_load *load, dict *d);

// Supplies the next node (in no map) with its key, in ascending order.
void dict_load_next(dict_load *load, dnode *node, const void *key);

// Builds the balanced tree from the supplied nodes in one pass.
void dict_load_end(dict_load *load);

// Moves every entry of `source` into the similar map `dest` in linear time;
// on equal keys source's entry goes first. Merging a map into itself does
// nothing.
void dict_merge(dict *dest, dict *source);

// --- nodes -----------------------------------------------------------------

// New heap node with the value and null links; null when memory is exhausted.
[[nodiscard]] dnode *dnode_create(void *value);

// Stores the value, sets the links to null; returns the node.
dnode *dnode_init(dnode *node, void *value);

// Releases a heap node that is in no map.
void dnode_destroy(dnode *node);

void *dnode_get(const dnode *node);
const void *dnode_getkey(const dnode *node);
void dnode_put(dnode *node, void *value);

// 1 when all three links (left, right, parent) are non-null.
int dnode_is_in_a_dict(const dnode *node);
