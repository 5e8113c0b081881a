// cfile_getline_next - take the line last handed out
#include "support/cfile.h"

void cfile_getline_next(cfile **f) {
  if (f != nullptr && *f != nullptr) (*f)->consumed = 1;
}
