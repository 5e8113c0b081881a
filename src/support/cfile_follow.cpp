// cfile_follow - make a record's reads wait for the writer of its file
#include "support/cfile_internal.h"

int cfile_follow(cfile **reader, cfile_growth *g) {
  if (reader == nullptr || *reader == nullptr || g == nullptr) return -1;
  cfile_state *s = cfile_state_of(*reader);
  if (s == nullptr) return -1;
  s->follow = g;
  return 0;
}
