// cstring_wipe - zero a string that held a secret
//
// explicit_bzero cannot be dropped by the optimiser the way a memset right
// before free can. Only the current buffer is wiped: a string that grew
// left earlier copies behind in freed memory, so secrets are built in a
// string made big enough up front.
#include <cstring>

#include "support/cstring.h"
#include "support/portable.h"

cstring *cstring_wipe(cstring *s) {
  if (s == nullptr) return nullptr;
  if (s->buffer != nullptr && s->capacity > 0)
    explicit_bzero(s->buffer, static_cast<size_t>(s->capacity));
  s->length = 0;
  return s;
}
