// cxml_internal.h - what the XML module's own files share (private to src/xml).
//
// Attributes and children live in ordered multimaps keyed by zero-terminated
// names compared byte by byte (strcmp), without practical limit, with equal
// names allowed and kept in insertion order.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/cstring.h"
#include "support/dict.h"
#include "xml/cxml.h"

inline int cxml_map_compare(const void *key1, const void *key2) {
  return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

// New empty map as above; null when memory is exhausted.
inline dict *cxml_map_new() {
  dict *map = dict_create(UINT32_MAX, cxml_map_compare);
  if (map != nullptr) dict_allow_dupes(map);
  return map;
}

// True when `map` has the settings cxml_map_new gives (comparison, default
// node allocator, duplicates): only such a map takes an element's own entry
// (cxml_node_entry) instead of a node of its allocator.
bool cxml_map_is_own(const dict *map);

// A new element (all fields null, as cxml_node_new makes it) followed by
// its map entry (cxml_node_entry) and `extra` zeroed bytes in the same
// allocation, which cxml_node_free releases with it. Logs the TRACE lines of
// cxml_node_new. Null when memory is exhausted.
xml_node *cxml_node_alloc(clog_info *log, size_t extra);

// The entry an element is filed under in its parent's children map, right
// behind the element: every element has one parent at most, so attaching it
// takes no further allocation. Unused (all links null) until attached, and
// in a parent whose map is not cxml_map_is_own.
inline dnode *cxml_node_entry(xml_node *element) { return reinterpret_cast<dnode *>(element + 1); }

// Where cxml_node_create keeps an element's name: the cstring record right
// behind the element's entry, its bytes behind the record. Compared only,
// never read, for an element that has no such name.
inline cstring *cxml_inline_name(xml_node *element) {
  return reinterpret_cast<cstring *>(cxml_node_entry(element) + 1);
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

// Cleaned copy of a name or attribute value: "_" in front unless the first
// byte is an ASCII letter or "_", then only the bytes A-Z a-z 0-9 _ . -
// (an empty input gives "_"). Null for a null input or one without buffer,
// or when memory is exhausted. The caller releases the result.
[[nodiscard]] cstring *cxml_node_tostring_clean_element(const cstring *name);
