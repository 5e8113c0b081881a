// cfile_sync - force a file's data to storage
#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

int cfile_sync(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_flush(f) < 0) return -1;
#ifdef _WIN32
  return _commit((*f)->fd);
#else
  return fsync((*f)->fd);
#endif
}
