// cfile_new - make an empty file record
#include <cstdlib>

#include "support/cfile.h"

cfile *cfile_new() {
  auto *f = static_cast<cfile *>(calloc(1, sizeof(cfile)));
  if (f != nullptr) f->fd = -1;
  return f;
}
