// cmime_parse_text - copy a body's lines unchanged into part files
//
// Each line, CR LF included, is one write for the continuation test: it
// goes to a new part file when it would take the current one past the
// limit, so a line is never split between two part files. A line longer
// than one reader piece is measured first (only as far as the test needs:
// the room left in the current part file), then copied piece by piece.
// The whole lines in the read buffer are copied in one write while they fit
// in the current part file, up to the first line that may end the body or
// start a uuencoded file: the same bytes in the same files as line by line.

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

// The lines [data, data + length) that copy_line would write to the current
// part file, in one write: cut to those that fit in it and before the first
// line starting with `stop`; 0 leaves the first line to copy_line.
int64_t copy_run(void *state, const char *data, int64_t length, int stop) {
  auto *s = static_cast<text_state *>(state);
  length = cmime_run_cut(data, length, stop, CMIME_PART_LIMIT - (*s->out)->offset);
  if (length > 0 && cmime_part_file_write(s->ctx, s->out, data, static_cast<size_t>(length)) != 0)
    return -1;
  return length;
}

}  // namespace

int cmime_parse_text(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                     xml_node *file_element, xml_node *boundary) {
  if (file == nullptr || *file == nullptr || out == nullptr || *out == nullptr) return CMIME_FAILED;
  text_state state{ctx, out, file_element};
  return cmime_read_body(ctx, file, node, boundary, copy_line, &state, copy_run);
}
