// cfile_unlink - remove a file by name
//
// A file handed to a writer thread (cfile_setbehind) may still be open
// there: its user waits for the writer first (cfile_behind_wait), so that
// the file is closed, which Windows needs before removing it, and no write
// lands after the removal.
#include <cerrno>

#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#define unlink _unlink
#else
#include <unistd.h>
#endif

int cfile_unlink(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return unlink(path);
}
