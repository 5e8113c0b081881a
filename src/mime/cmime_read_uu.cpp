// cmime_read_uu - divert a uuencoded file met in a body to cmime_parse_uu
//
// Only a begin line that is whole in the reader's first piece is
// recognised (see cmime.h). The piece is lent to the recogniser as a string
// it must not change. A uuencode working buffer that could not be allocated
// (CMIME_SKIPPED from cmime_parse_uu) has taken the begin line all the
// same, so it counts as read here.

#include "mime/cmime_internal.h"

int cmime_read_uu(cmime_parse_context *ctx, cfile **file, xml_node *node, xml_node *boundary,
                  cfile_line *line) {
  if (!line->last || line->length < 1 || line->data[0] != 'b') return CMIME_SKIPPED;
  cstring view{const_cast<char *>(line->data), line->length, line->length + 1, 0};
  cstring *name = cmime_parse_uu_begin(&view);
  if (name == nullptr) return CMIME_SKIPPED;
  cfile_line_next(file, line);
  int result = cmime_parse_uu(ctx, file, name, node, boundary);
  cstring_destroy(&name);
  return result == CMIME_FAILED ? CMIME_FAILED : CMIME_OK;
}
