// cfile_open - open a file by name
//
// A mode of 0600 is always passed: without O_CREAT it is ignored, and a
// caller that does pass O_CREAT gets an owner-only file rather than whatever
// happened to be in the argument register.
#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

cfile *cfile_open(const char *path, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  cfile *f = cfile_new();
  if (f == nullptr) return nullptr;
  f->path = strdup(path);
  if (f->path == nullptr) {
    free(f);
    return nullptr;
  }
#ifdef _WIN32
  f->fd = _open(path, flags | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  f->fd = open(path, flags, 0600);
#endif
  if (f->fd < 0) {
    int error = errno;
    free(f->path);
    free(f);
    errno = error;
    return nullptr;
  }
  return f;
}
