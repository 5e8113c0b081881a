// cmime_part_file_next - close a body's part file and go on in a new one

#include <cerrno>

#include "mime/cmime_internal.h"

int cmime_part_file_next(cmime_parse_context *ctx, cfile **part, xml_node *file_element) {
  if (cmime_part_file_close(ctx, part) != 0) return -1;
  *part = cmime_part_file_continue(ctx, file_element);
  if (*part == nullptr) return -1;
  if (spool_parts_add(ctx->made, (*part)->path, file_element, true) != 0) {
    cmime_part_file_failed(ctx, ENOMEM);
    cmime_part_file_discard(ctx, part);
    return -1;
  }
  return 0;
}
