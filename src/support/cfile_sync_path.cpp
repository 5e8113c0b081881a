// cfile_sync_path - make a stored file survive a crash: its bytes and its name
//
// fsync of the file makes its bytes durable; its directory entry is only
// durable once the directory itself is synced as well, so both are.
// Windows has no way to sync a directory: the file's own commit is all
// there is there.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Opens `path` with `flags`, syncs it through the hook and closes it.
int sync_one(const char *path, int flags) {
  int fd = open(path, flags);
  if (fd < 0) return -1;
  int result = cfile_sync_hook(fd, path);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

}  // namespace

int cfile_sync_folder(const char *path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  const char *slash = strrchr(path, '/');
  std::string dir = slash == nullptr ? std::string(".")
                    : slash == path  ? std::string("/")
                                     : std::string(path, static_cast<size_t>(slash - path));
  return sync_one(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

int cfile_sync_path(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
#ifdef _WIN32
  return sync_one(path, O_RDWR | O_BINARY);  // _commit needs a handle open for writing
#else
  if (sync_one(path, O_RDONLY | O_CLOEXEC) != 0) return -1;
  return cfile_sync_folder(path);
#endif
}
