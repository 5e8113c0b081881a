// cmime_part_file_close - write out, close and release a part file
//
// The close writes out what the write buffer still holds, so its result
// says whether the part file is complete.

#include "mime/cmime_internal.h"

int cmime_part_file_close(cfile **part) {
  if (part == nullptr || *part == nullptr) return 0;
  int closed = cfile_close(part);
  cfile_free(part);
  *part = nullptr;
  return closed == 0 ? 0 : -1;
}
