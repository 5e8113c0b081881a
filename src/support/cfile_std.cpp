// cfile_std - the standard-stream records
//
// Static records so that &PCFILE_STDIN is a handle address like any other.
// Their path is an empty, writable string that nobody frees.
#include "support/cfile.h"

static char empty_path[3][1] = {{'\0'}, {'\0'}, {'\0'}};

cfile CFILE_STDIN = {empty_path[0], 0, 0, nullptr};
cfile CFILE_STDOUT = {empty_path[1], 1, 0, nullptr};
cfile CFILE_STDERR = {empty_path[2], 2, 0, nullptr};

cfile *PCFILE_STDIN = &CFILE_STDIN;
cfile *PCFILE_STDOUT = &CFILE_STDOUT;
cfile *PCFILE_STDERR = &CFILE_STDERR;
