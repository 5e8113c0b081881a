// cfile_growth_new - a record of how far the writer of a growing file has come
#include <new>

#include "support/cfile_internal.h"

cfile_growth *cfile_growth_new() { return new (std::nothrow) cfile_growth; }
