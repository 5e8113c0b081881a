// cfile_mkstemp - create a new, uniquely named file from a template
//
// On Linux mkstemp does everything at once: it fills in the trailing
// "XXXXXX", creates the file exclusively (O_EXCL) with mode 0600, and so can
// never open a file an attacker planted in a shared directory. The Windows
// runtime has no mkstemp; there a name comes from _tempnam or tmpnam and the
// file is then created exclusively.
#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <cstdio>

// A unique name for the template, malloc'ed, or null.
static char *windows_temp_name(const char *name_template) {
  if (strchr(name_template, '\\') == nullptr) {
    char name[L_tmpnam];
    return tmpnam(name) != nullptr ? strdup(name) : nullptr;
  }
  char *copy = strdup(name_template);
  if (copy == nullptr) return nullptr;
  char *xs = strstr(copy, "XXXXXX");
  char *slash = nullptr;
  if (xs != nullptr) {
    *xs = '\0';
    slash = strrchr(copy, '\\');
  }
  if (slash == nullptr) {  // no XXXXXX, or the only backslash came after it
    free(copy);
    errno = EINVAL;
    return nullptr;
  }
  *slash = '\0';
  char *name = _tempnam(copy, slash + 1);
  free(copy);
  return name;  // _tempnam allocates with malloc
}

static int create_file(char *path) {
  return _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
#else
#include <unistd.h>

static char *unique_name(const char *name_template) { return strdup(name_template); }

static int create_file(char *path) { return mkstemp(path); }
#endif

cfile *cfile_mkstemp(const char *name_template) {
  if (name_template == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  cfile *f = cfile_new();
  if (f == nullptr) return nullptr;
#ifdef _WIN32
  f->path = windows_temp_name(name_template);
#else
  f->path = unique_name(name_template);
#endif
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
