// cfile_mkstemp - create a new, uniquely named file from a template
//
// On Linux mkstemp does everything at once: it fills in the trailing
// "XXXXXX", creates the file exclusively (O_EXCL) with mode 0600, and so can
// never open a file an attacker planted in a shared directory. The Windows
// runtime has no mkstemp; there the same is done by hand: the six letters
// are drawn from the system's random number generator (rand_s) and the file
// is created exclusively, with a new draw when the name is taken.
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s in <stdlib.h>
#endif
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

// Names tried before giving up with EEXIST; 62^6 names make a clash rare.
static constexpr int kAttempts = 100;

static int create_file(char *path) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t length = strlen(path);
  if (length < 6 || strcmp(path + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  char *xs = path + length - 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    for (int i = 0; i < 6; ++i) {
      unsigned int value = 0;
      if (rand_s(&value) != 0) {
        errno = EIO;
        return -1;
      }
      xs[i] = kLetters[value % (sizeof kLetters - 1)];
    }
    int fd = _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}
#else
#include <unistd.h>

static int create_file(char *path) { return mkstemp(path); }
#endif

cfile *cfile_mkstemp(const char *name_template) {
  if (name_template == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  cfile *f = cfile_new();
  if (f == nullptr) return nullptr;
  f->path = strdup(name_template);
  f->fd = f->path != nullptr ? create_file(f->path) : -1;
  if (f->fd < 0) {
    int error = errno;  // a refused template (EINVAL), no memory, or the system's reason
    free(f->path);
    free(f);
    errno = error;
    return nullptr;
  }
  return f;
}
