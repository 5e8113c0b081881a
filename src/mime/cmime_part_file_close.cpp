// cmime_part_file_close - write out, close and release a part file
//
// The close writes out what the write buffer still holds, so its result
// says whether the part file is complete.

#include <cerrno>

#include "mime/cmime_internal.h"

int cmime_part_file_close(cmime_parse_context *ctx, cfile **part) {
  if (part == nullptr || *part == nullptr) return 0;
  errno = 0;
  int closed = cfile_close(part);
  const int reason = errno;
  cfile_destroy(part);
  if (closed == 0) return 0;
  cmime_part_file_failed(ctx, reason);
  return -1;
}
