// cfile_state_of - the buffers of a record, made on first use
//
// A new record (cfile_new, the standard streams) has none: they cost
// nothing until the record is read by lines or writes through a buffer.
#include <cstdlib>

#include "support/cfile_internal.h"

cfile_state *cfile_state_of(cfile *f) {
  if (f->state == nullptr) {
    f->state = static_cast<cfile_state *>(calloc(1, sizeof(cfile_state)));
    if (f->state != nullptr) f->state->read_base = -1;
  }
  return f->state;
}
