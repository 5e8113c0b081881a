// spool_behind_set - let a writer thread write a record's buffers and close it
//
// The record's hooks send every full buffer and the close to the writer,
// and make every write-out the record does itself (a flush, a read, a seek,
// an unbuffered write) wait until the writer has done what it was given, so
// that the bytes reach the file in order.
#include "spool/spool_internal.h"
#include "support/cfile.h"

namespace {

void settle(void *w) { spool_behind_idle(static_cast<spool_behind *>(w)); }

const cfile_hooks behind_hooks = {nullptr, nullptr, settle, spool_behind_hand, nullptr};

}  // namespace

int spool_behind_set(cfile **f, spool_behind *w) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_setbuffered(f, 1) != 0) return -1;
  if (w == nullptr) return 0;
  return cfile_sethooks(f, &behind_hooks, w);
}
