// cfile_growth_free - release a growth record no record points at any more
#include "support/cfile_internal.h"

void cfile_growth_free(cfile_growth *g) { delete g; }
