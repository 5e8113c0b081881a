// cfile_unlink - remove a file by name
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
