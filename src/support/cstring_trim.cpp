// cstring_trim - remove leading and trailing blanks
#include "support/cstring.h"

cstring *cstring_trim(cstring *s) { return cstring_rtrim(cstring_ltrim(s)); }
