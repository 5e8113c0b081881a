// cmime_read_body - the reading loop shared by the three body decoders
//
// Every line is first looked at without being taken: a delimiter line of
// the enclosing multipart stays in the file for the multipart loop, which
// reads it again. Only the message's own body (no boundary, a part node) is
// searched for uuencoded files; their lines never reach the body's part
// files. A begin line is only recognised when it fits in the first piece.

#include <cstring>

#include "mime/cmime.h"

namespace {

bool is_delimiter(const cmime_line &line, const cstring *boundary) {
  int32_t blen = boundary != nullptr ? boundary->length : 0;
  if (line.length < 2 + blen || line.data[0] != '-' || line.data[1] != '-') return false;
  return blen == 0 || memcmp(line.data + 2, boundary->buffer, static_cast<size_t>(blen)) == 0;
}

// The begin line's file name, or null. The piece is lent to the recogniser
// as a string it must not change.
cstring *begin_name(clog_info *log, const cmime_line &line) {
  if (line.last == 0 || line.data[0] != 'b') return nullptr;
  cstring view{const_cast<char *>(line.data), line.length, line.length + 1, 0};
  return cmime_parse_uu_begin(log, &view);
}

}  // namespace

int cmime_read_body(clog_info *log, cfile **file, const cstring *tmpl,
                    xml_node *node, xml_node *boundary,
                    cmime_line_handler handler, void *state) {
  cfile *f = *file;
  const cstring *btext = boundary != nullptr ? boundary->data : nullptr;
  int32_t head = btext != nullptr ? btext->length + 2 : 0;
  cmime_line line{};
  int result = CMIME_OK;
  while (result == CMIME_OK && cmime_line_get(&f, &line, head) != 0) {
    if (line.length >= 5) {
      if (boundary != nullptr) {
        if (is_delimiter(line, btext)) break;
      } else if (node != nullptr) {
        cstring *name = begin_name(log, line);
        if (name != nullptr) {
          cmime_line_next(&f, &line);
          int uu = cmime_parse_uu(log, &f, tmpl, name, node, nullptr);
          cstring_free(name);
          if (uu == CMIME_FAILED) result = CMIME_FAILED;
          continue;
        }
      }
    }
    result = handler(state, &f, &line);
    if (result == CMIME_OK) cmime_line_next(&f, &line);
  }
  cmime_line_release(&line);
  return result;
}
