// cxml_map_is_own - does a map have the settings the tree gives its maps
//
// Compared with a model made once as cxml_map_new makes a map; a map given
// another allocator (as a test does to make attaching fail) keeps taking its
// nodes from that allocator.
#include "xml/cxml_internal.h"

static const dict *model_map() {
  static dict model;
  static const dict *made = [] {
    dict_init(&model, UINT32_MAX, cxml_map_compare);
    dict_allow_dupes(&model);
    return &model;
  }();
  return made;
}

bool cxml_map_is_own(const dict *map) { return dict_similar(map, model_map()) != 0; }
