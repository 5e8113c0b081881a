// cfile_sync - force a file's data to storage
//
// Every sync the file layer makes goes through cfile_sync_hook, so that a
// test can count which files were made durable, and when.
#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

int system_sync(int fd, const char *) {
#ifdef _WIN32
  return _commit(fd);
#else
  return fsync(fd);
#endif
}

}  // namespace

cfile_sync_fn cfile_sync_hook = system_sync;

int cfile_sync(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_flush(f) < 0) return -1;
  return cfile_sync_hook((*f)->fd, (*f)->path);
}
