// spool_growth_new - a record of how far the writer of a growing file has come
#include <new>

#include "spool/spool_internal.h"

spool_growth *spool_growth_new() { return new (std::nothrow) spool_growth; }
