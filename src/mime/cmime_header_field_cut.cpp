// cmime_header_field_cut - count a header field cut at a limit
//
// The parser writes no log lines; the counts and the first field's name
// travel in the parse's budget to cmime_outcome, for the driver's WARN line.
#include <cstring>

#include "mime/cmime_internal.h"

void cmime_header_field_cut(const char *name, int32_t length, bool dropped) {
  cmime_part_budget *b = cmime_part_budget_get();
  if (b == nullptr) return;
  if (b->fields_cut == 0 && b->fields_dropped == 0 && name != nullptr && length > 0) {
    size_t shown = static_cast<size_t>(length);
    if (shown >= sizeof b->cut_field) shown = sizeof b->cut_field - 1;
    memcpy(b->cut_field, name, shown);
    b->cut_field[shown] = '\0';
  }
  ++(dropped ? b->fields_dropped : b->fields_cut);
}
