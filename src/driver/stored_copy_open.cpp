// stored_copy_open - a stored copy opened as only a re-import may take it
//
// A name in the temporary directory may be a link to any file the torvane
// user can read (its configuration, with the parser passwords), so a copy
// is opened without following a link and what was opened is checked: a
// plain file (a FIFO or device would not even open without O_NONBLOCK), of
// the running user, with no second name that could be another file's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/requeue.h"

const char *stored_copy_open(const char *path, int *fd, struct stat *info) {
  *fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (*fd < 0) return errno == ELOOP ? "a symbolic link" : strerror(errno);
  const char *problem = nullptr;
  if (fstat(*fd, info) != 0)
    problem = strerror(errno);
  else if (!S_ISREG(info->st_mode))
    problem = "not a plain file";
  else if (info->st_uid != geteuid())
    problem = "owned by another user";
  else if (info->st_nlink != 1)
    problem = "a file with more than one name (hard link)";
  if (problem == nullptr) return nullptr;
  close(*fd);
  *fd = -1;
  return problem;
}
