// cfile_setbehind - let the calling thread's writer write a record
#include "support/cfile_internal.h"

void cfile_behind_use(cfile_behind *w) { cfile_behind_current = w; }

int cfile_setbehind(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile_state *s = (*f)->state;
  if (s != nullptr && s->write_buffer != nullptr) s->behind = cfile_behind_current;
  return 0;
}

void cfile_behind_wait() {
  if (cfile_behind_current != nullptr) cfile_behind_idle(cfile_behind_current);
}
