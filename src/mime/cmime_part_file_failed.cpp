// cmime_part_file_failed - keep the reason a part file could not be stored
//
// The parser writes no log lines; the first failure's errno travels in the
// parse's budget to cmime_outcome, so that the driver can say why (a full
// disk, a quota) and tell a passing condition from a lasting one.
#include <cerrno>

#include "mime/cmime_internal.h"

void cmime_part_file_failed(int error) {
  cmime_part_budget *b = cmime_part_budget_get();
  if (b != nullptr && b->part_file_error == 0) b->part_file_error = error != 0 ? error : EIO;
}
