// cmime_part_file_write - write decoded bytes to a part file, all or fail
//
// With the write buffer on, a failure of an earlier buffered write may
// only show here or at the close; either one makes the part file
// incomplete, and the caller gives up the parse.

#include <cerrno>

#include "mime/cmime_internal.h"

int cmime_part_file_write(cmime_parse_context *ctx, cfile **part, const void *bytes, size_t count) {
  if (part == nullptr || *part == nullptr) return -1;
  if (count == 0) return 0;
  errno = 0;
  if (cfile_write(part, bytes, count) == static_cast<ssize_t>(count)) return 0;
  cmime_part_file_failed(ctx, errno);
  return -1;
}
