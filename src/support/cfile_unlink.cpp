// cfile_unlink - remove a file by name
//
// On a thread whose part files are written behind (cfile_behind_use), a
// file may still be open in the writer: its jobs are waited for first, so
// that the file is closed (which Windows needs before removing it) and no
// write lands after the removal.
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
  cfile_behind_wait();
  return unlink(path);
}
