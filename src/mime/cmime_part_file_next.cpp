// cmime_part_file_next - close a body's part file and go on in a new one

#include "mime/cmime_internal.h"

int cmime_part_file_next(cmime_parse_context *ctx, cfile **part, xml_node *file_element) {
  if (cmime_part_file_close(ctx, part) != 0) return -1;
  *part = cmime_part_file_continue(ctx, file_element);
  return *part != nullptr ? 0 : -1;
}
