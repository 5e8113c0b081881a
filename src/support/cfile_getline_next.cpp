// cfile_getline_next - take the line last handed out
//
// A record without state has handed out no line yet: there is nothing to
// take, and its next line starts at offset 0 either way.
#include "support/cfile_internal.h"

void cfile_getline_next(cfile **f) {
  if (f != nullptr && *f != nullptr && (*f)->state != nullptr) (*f)->state->consumed = 1;
}
