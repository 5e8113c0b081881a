// cmime_parse_text - copy a body's lines unchanged into part files
//
// Each line, CR LF included, is one write for the continuation test: it
// goes to a new part file when it would take the current one past the
// limit, so a line is never split between two part files. A line longer
// than one reader piece is measured first (only as far as the test needs:
// the room left in the current part file), then copied piece by piece.

#include "mime/cmime_internal.h"

namespace {

struct text_state {
  cmime_parse_context *ctx;
  cfile **out;
  xml_node *file_element;
};

// Length of the current line, counted no further than past `room`; leaves
// the reader on the line's first piece again.
int64_t measure(cfile **file, cfile_line *line, int64_t room) {
  int64_t total = line->length;
  if (line->last) return total;
  while (total <= room && cfile_line_more(file, line)) total += line->length;
  cfile_line_rewind(line, line->start);
  cfile_line_more(file, line);
  return total;
}

int copy_line(void *state, cfile **file, cfile_line *line) {
  auto *s = static_cast<text_state *>(state);
  int64_t room = CMIME_PART_LIMIT - (*s->out)->offset;
  int64_t length = measure(file, line, room);
  if (cmime_part_file_reserve(s->ctx, s->out, s->file_element, length) != 0) return CMIME_FAILED;
  do {
    if (cmime_part_file_write(s->ctx, s->out, line->data, static_cast<size_t>(line->length)) != 0)
      return CMIME_FAILED;
  } while (!line->last && cfile_line_more(file, line));
  return CMIME_OK;
}

}  // namespace

int cmime_parse_text(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                     xml_node *file_element, xml_node *boundary) {
  if (file == nullptr || *file == nullptr || out == nullptr || *out == nullptr) return CMIME_FAILED;
  text_state state{ctx, out, file_element};
  return cmime_read_body(ctx, file, node, boundary, copy_line, &state);
}
