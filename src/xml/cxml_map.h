// cxml_map.h - the name-keyed maps of an element (private to src/xml).
//
// Attributes and children live in ordered multimaps keyed by zero-terminated
// names compared byte by byte (strcmp), without practical limit, with equal
// names allowed and kept in insertion order.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/dict.h"

inline int cxml_map_compare(const void *key1, const void *key2) {
  return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

// New empty map as above; null when memory is exhausted.
inline dict *cxml_map_new() {
  dict *map = dict_create(UINT32_MAX, cxml_map_compare);
  if (map != nullptr) dict_allow_dupes(map);
  return map;
}
