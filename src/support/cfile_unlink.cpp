// cfile_unlink - remove a file by name
//
// A file whose close went to a `hand` hook (cfile_sethooks) may still be
// open there: its user waits for the hook's work first, so that the file is
// closed, which Windows needs before removing it, and no write lands after
// the removal.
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
