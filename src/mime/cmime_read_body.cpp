// cmime_read_body - the reading loop shared by the three body decoders
//
// Every line is first looked at without being taken: a delimiter line of
// the enclosing multipart stays in the file for the multipart loop, which
// reads it again. A decoder that can take whole lines at once is offered
// the run of them in the read buffer first, cut before every line that may
// be one of those. Only the message's own body (no boundary, a part node) is
// searched for uuencoded files; their lines never reach the body's part
// files. A begin line is only recognised when it fits in the first piece.

#include "mime/cmime_internal.h"

bool cmime_body_runs = true;

int cmime_read_body(cmime_parse_context *ctx, cfile **file, xml_node *node, xml_node *boundary,
                    cmime_line_handler handler, void *state, cmime_run_handler run) {
  cfile *f = *file;
  const cstring *btext = cmime_boundary_text(boundary);
  int32_t head = btext != nullptr ? btext->length + 2 : 0;
  // Delimiter lines start with "--", uuencode begin lines with "b".
  int stop = boundary != nullptr ? '-' : (node != nullptr ? 'b' : -1);
  cfile_line line{};
  int result = CMIME_OK;
  while (result == CMIME_OK) {
    if (run != nullptr && cmime_body_runs) {
      const char *data = nullptr;
      int64_t length = cfile_line_run(&f, &data);
      int64_t took = length > 0 ? run(state, data, length, stop) : 0;
      if (took < 0) {
        result = CMIME_FAILED;
        break;
      }
      if (took > 0) {
        cfile_line_run_take(&f, took);
        continue;
      }
    }
    if (!cfile_line_get(&f, &line, head)) break;
    if (line.length >= 5) {
      if (boundary != nullptr) {
        if (cmime_line_is_delimiter(&line, btext)) break;
      } else if (node != nullptr) {
        int uu = cmime_read_uu(ctx, &f, node, nullptr, &line);
        if (uu == CMIME_FAILED) result = CMIME_FAILED;
        if (uu != CMIME_SKIPPED) continue;
      }
    }
    result = handler(state, &f, &line);
    if (result == CMIME_OK) cfile_line_next(&f, &line);
  }
  cfile_line_release(&line);
  return result;
}
