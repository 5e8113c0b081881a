// cxml_internal.h - what the XML module's own files share (private to src/xml).
//
// The attributes and children of an element are the entries of one
// red-black tree (xml_node::entries) linked through their own cxml_link:
// an element's `link` member, an attribute's block header. The key of an
// entry is its kind (attributes before children) and then its name compared
// byte by byte (strcmp) up to the first zero byte; equal keys are allowed and
// kept in insertion order, a new one going behind those already there.
// An entry without a right child keeps a thread to the entry that follows it
// instead, so that walking in order needs no parent links; insertion finds
// the parents it rebalances on the path it walked down. Entries are only
// ever added: a tree is taken apart only as a whole, when its element is
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/cstring.h"
#include "xml/cxml.h"

// An attribute: its links, then the name and the value, each zero-terminated,
// in the same block.
struct xml_attribute {
  cxml_link link;
};

inline constexpr uintptr_t cxml_red = 1;        // colour bit of cxml_link::left
inline constexpr uintptr_t cxml_attribute = 2;  // kind bit of cxml_link::left
inline constexpr uintptr_t cxml_left_bits = cxml_red | cxml_attribute;
inline constexpr uintptr_t cxml_thread = 1;  // bit of cxml_link::right

inline cxml_link *cxml_as_link(uintptr_t bits) { return reinterpret_cast<cxml_link *>(bits); }
inline uintptr_t cxml_as_bits(const cxml_link *link) { return reinterpret_cast<uintptr_t>(link); }

inline cxml_link *cxml_left(const cxml_link *link) {
  return cxml_as_link(link->left & ~cxml_left_bits);
}
// The right child; null for a thread.
inline cxml_link *cxml_right(const cxml_link *link) {
  return (link->right & cxml_thread) != 0 ? nullptr : cxml_as_link(link->right);
}
inline bool cxml_link_is_attribute(const cxml_link *link) {
  return (link->left & cxml_attribute) != 0;
}

// The element or attribute an entry's links belong to.
inline xml_node *cxml_link_element(const cxml_link *link) {
  return reinterpret_cast<xml_node *>(reinterpret_cast<uintptr_t>(link) - offsetof(xml_node, link));
}
inline xml_attribute *cxml_link_attribute(const cxml_link *link) {
  return reinterpret_cast<xml_attribute *>(const_cast<cxml_link *>(link));
}

inline const char *cxml_attribute_name_of(const xml_attribute *attribute) {
  return reinterpret_cast<const char *>(attribute + 1);
}

// The name an entry is filed under: an attribute's name, or an element's
// name up to its first zero byte ("" for an element without a name, which
// is never filed).
inline const char *cxml_link_name(const cxml_link *link) {
  if (cxml_link_is_attribute(link)) return cxml_attribute_name_of(cxml_link_attribute(link));
  const cstring *name = cxml_link_element(link)->name;
  return name != nullptr && name->buffer != nullptr ? name->buffer : "";
}

// Order of the key (kind, name) against an entry's key: below 0, 0, above 0.
inline int cxml_tree_compare(bool attribute, const char *name, const cxml_link *entry) {
  bool entry_attribute = cxml_link_is_attribute(entry);
  if (attribute != entry_attribute) return attribute ? -1 : 1;
  return strcmp(name, cxml_link_name(entry));
}

// Files `entry` (links unused) in the tree at *root under (kind, name), behind
// every entry of the same key, and rebalances the tree. Allocates nothing.
void cxml_tree_insert(cxml_link **root, cxml_link *entry, bool attribute, const char *name);

// First entry of the tree filed under exactly (kind, name), or null.
cxml_link *cxml_tree_find(const cxml_link *root, bool attribute, const char *name);

// First entry of the tree in key order (an attribute when there is any), or
// null for an empty tree.
cxml_link *cxml_tree_first(const cxml_link *root);

// The entry after `entry` in key order, or null after the last.
cxml_link *cxml_tree_next(const cxml_link *entry);

// `size` bytes for an element or attribute called name[0, length) (null
// for a nameless element), or null when memory is exhausted or the admission set
// by cxml_set_admission refuses it. Release with free().
void *cxml_block_alloc(const char *name, size_t length, size_t size);

// A new element (all fields null, as cxml_node_new makes it) followed by
// `extra` zeroed bytes in the same allocation, which cxml_node_destroy releases
// with it. name[0, length) is what the admission is asked with. Logs the TRACE lines
// of cxml_node_new. Null when memory is exhausted.
xml_node *cxml_node_alloc(clog_info *log, const char *name, size_t length, size_t extra);

// The first child in key order (children follow every attribute), or null.
cxml_link *cxml_tree_first_child(const cxml_link *root);

// Where cxml_node_create keeps an element's name: the cstring record right
// behind the element, its bytes behind the record. Compared only, never
// read, for an element that has no such name.
inline cstring *cxml_inline_name(xml_node *element) {
  return reinterpret_cast<cstring *>(element + 1);
}

// ---- expat handlers ---------------------------------------------------------

// expat handlers; `doc` is the xml_data record given as user data.
// Start tag: a new element with its attributes, attached to the open element
// (or made the root) and pushed on the stack.
void cxml_fn_start(void *doc, const char *name, const char **attributes);
// End tag: pops the open element.
void cxml_fn_end(void *doc, const char *name);
// Character data (`text` is not zero-terminated): each chunk is trimmed
// (trailing LF/CR/tab, leading spaces) and joined to the open element's text
// with one space.
void cxml_fn_data(void *doc, const char *text, int length);

// ---- writing ----------------------------------------------------------------

// The observer cxml_set_observer installed, or null.
const cxml_observer *cxml_current_observer();

// Appends the cleaned form (cxml_node_tostring_clean_element, cxml.h) of
// name[0, length) to out, or with a null out
// only counts it. Returns the bytes appended (counted), or -1 when an
// append failed (out may then hold part of them).
[[nodiscard]] int32_t cxml_clean_name_put(const char *name, int32_t length, cstring *out);
