// cfile_line_release - release a line reader's scratch string
#include "support/cfile.h"

void cfile_line_release(cfile_line *line) { cstring_destroy(&line->scratch); }
