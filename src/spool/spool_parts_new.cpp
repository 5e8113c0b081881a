// spool_parts_new - an empty list of part files
#include <new>

#include "spool/spool.h"

spool_parts *spool_parts_new() { return new (std::nothrow) spool_parts; }
