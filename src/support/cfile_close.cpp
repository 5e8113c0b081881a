// cfile_close - close a file's descriptor, keeping the record
//
// Buffered bytes are written out first. The descriptor field becomes -1 so
// that a second close cannot close an unrelated file that reused the number.
#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#define close _close
#else
#include <unistd.h>
#endif

int cfile_close(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  int flushed = cfile_flush(f);
  int closed = close((*f)->fd);
  (*f)->fd = -1;
  return flushed < 0 || closed < 0 ? -1 : 0;
}
