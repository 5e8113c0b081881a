// cfile_setbehind - let a writer write a record
#include "support/cfile_internal.h"

int cfile_setbehind(cfile **f, cfile_behind *w) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile_state *s = (*f)->state;
  if (s != nullptr && s->write_buffer != nullptr) s->behind = w;
  return 0;
}

void cfile_behind_wait(cfile_behind *w) {
  if (w != nullptr) cfile_behind_idle(w);
}
