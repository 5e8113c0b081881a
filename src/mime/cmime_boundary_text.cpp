// cmime_boundary_text - the delimiter text of a `boundary` element
//
// A boundary="" parameter makes an element without text; it is still a
// boundary, so it reads as the empty string rather than as no boundary.

#include "mime/cmime_internal.h"

namespace {

// Never written to: every user takes it as const.
char nothing[] = "";
const cstring empty{nothing, 0, 1, 0};

}  // namespace

const cstring *cmime_boundary_text(const xml_node *boundary) {
  if (boundary == nullptr) return nullptr;
  return boundary->data != nullptr ? boundary->data : &empty;
}
