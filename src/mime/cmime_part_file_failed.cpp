// cmime_part_file_failed - keep the reason a part file could not be stored
//
// The parser writes no log lines; the first failure's errno travels in the
// parse's context to cmime_outcome, so that the driver can say why (a full
// disk, a quota) and tell a passing condition from a lasting one.
#include <cerrno>

#include "mime/cmime_internal.h"

void cmime_part_file_failed(cmime_parse_context *ctx, int error) {
  if (ctx->outcome.part_file_error == 0) ctx->outcome.part_file_error = error != 0 ? error : EIO;
}
