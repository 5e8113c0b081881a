// cfile_sethooks - give a record the functions called at its writes, reads and close
//
// The first `written` call tells the hook how far the file is already
// written: bytes still in the write buffer have not reached the descriptor.
#include "support/cfile_internal.h"

int cfile_sethooks(cfile **f, const cfile_hooks *hooks, void *context) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile *c = *f;
  cfile_state *s = cfile_state_of(c);
  if (s == nullptr) return -1;
  s->hooks = hooks;
  s->hooks_context = context;
  if (hooks != nullptr && hooks->written != nullptr)
    hooks->written(context, c->offset - static_cast<int64_t>(s->write_len));
  return 0;
}
