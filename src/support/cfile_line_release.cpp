// cfile_line_release - release a line reader's scratch string
#include "support/cfile.h"

void cfile_line_release(cfile_line *line) {
  if (line->scratch != nullptr) cstring_free(line->scratch);
  line->scratch = nullptr;
}
