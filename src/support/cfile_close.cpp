// cfile_close - close a file's descriptor, keeping the record
//
// Buffered bytes are written out first (or, for a record with a `hand`
// hook, handed to it with the close). The descriptor field becomes -1 so
// that a second close cannot close an unrelated file that reused the number.
#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#define close _close
#else
#include <unistd.h>
#endif

int cfile_close(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_hook_hands(*f) && (*f)->fd >= 0) return cfile_hand_over(f, true);
  int flushed = cfile_flush(f);
  int closed = close((*f)->fd);
  (*f)->fd = -1;
  return flushed < 0 || closed < 0 ? -1 : 0;
}
