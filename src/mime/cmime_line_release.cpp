// cmime_line_release - release a body line reader's scratch string

#include "mime/cmime.h"

void cmime_line_release(cmime_line *line) {
  if (line->scratch != nullptr) cstring_free(line->scratch);
  line->scratch = nullptr;
}
