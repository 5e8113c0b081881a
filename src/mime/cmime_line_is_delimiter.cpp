// cmime_line_is_delimiter - whether a body line starts with "--" and the boundary
//
// Only the first piece is looked at: every reader asks cfile_line_get for
// at least the boundary length + 2 bytes, so the whole prefix is in it. The
// minimum line length each reader wants before it asks stays with the
// reader (5 in a multipart and a leaf, 3 in a uuencoded file).

#include <cstring>

#include "mime/cmime_internal.h"

bool cmime_line_is_delimiter(const cfile_line *line, const cstring *boundary) {
  int32_t blen = boundary != nullptr ? boundary->length : 0;
  if (line->length < 2 + blen || line->data[0] != '-' || line->data[1] != '-') return false;
  return blen == 0 || memcmp(line->data + 2, boundary->buffer, static_cast<size_t>(blen)) == 0;
}
