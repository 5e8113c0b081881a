// cmime_part_file_discard - close and remove a part file that is not kept
//
// A part file written behind is closed by its writer: the removal waits
// for it (Windows removes no file that is open).

#include "mime/cmime_internal.h"

void cmime_part_file_discard(cmime_parse_context *ctx, cfile **part) {
  if (part == nullptr || *part == nullptr) return;
  cfile_close(part);
  spool_behind_wait(ctx->writer);
  cfile_unlink((*part)->path);
  cfile_destroy(part);
}
