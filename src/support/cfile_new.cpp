// cfile_new - make an all-zero file record
#include <cstdlib>

#include "support/cfile.h"

cfile *cfile_new() { return static_cast<cfile *>(calloc(1, sizeof(cfile))); }
