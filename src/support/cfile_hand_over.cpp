// cfile_hand_over - give a record's write buffer (and at its close the descriptor) to its hook
#include "support/cfile_internal.h"

int cfile_hand_over(cfile **f, bool close) {
  cfile *c = *f;
  cfile_state *s = c->state;
  char *buffer = s->write_buffer;
  size_t length = s->write_len;
  s->write_buffer = nullptr;  // the hook's now
  s->write_len = 0;
  char *next = s->hooks->hand(s->hooks_context, c->fd, buffer, length, close);
  if (close) {
    c->fd = -1;
    s->hooks = nullptr;
    s->hooks_context = nullptr;
    return 0;
  }
  s->write_buffer = next;
  return next != nullptr ? 0 : -1;
}
