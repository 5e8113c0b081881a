// cmime_part_admit, cmime_part_budget_set, cmime_part_budget_get - the part
// limit of the parse in progress
//
// Passing the budget down every decoder's arguments would widen a dozen
// signatures for one counter; a parse runs on one thread from start to end,
// so the budget of the parse in progress is a per-thread pointer, set and
// cleared by cmime_message_parse.
#include "mime/cmime_internal.h"

namespace {
thread_local cmime_part_budget *t_budget = nullptr;
}  // namespace

void cmime_part_budget_set(cmime_part_budget *budget) { t_budget = budget; }

cmime_part_budget *cmime_part_budget_get() { return t_budget; }

bool cmime_part_admit() {
  cmime_part_budget *b = t_budget;
  if (b == nullptr || b->max_parts <= 0) return true;
  if (b->parts >= b->max_parts) {
    b->exceeded = true;
    return false;
  }
  ++b->parts;
  return true;
}
