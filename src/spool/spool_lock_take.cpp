// spool_lock_take - one collection run at a time per temporary directory
//
// An advisory flock on tmp_dir/torvane.lock, held by the open descriptor
// until the process ends (however it ends): no pid to go stale, nothing to
// clean up after a crash. The file itself stays; removing it would let two
// runs lock two different files of the same name. It is opened without
// following a link, and only a regular file is taken.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>

// Windows has no flock: a file opened without sharing is as exclusive, and
// released the same way when the process ends.
int spool_lock_take(clog_info *log, const spool *s, int *fd) {
  *fd = -1;
  const std::string path = spool_path(s, "torvane.lock");
  int lock = -1;
  if (_sopen_s(&lock, path.c_str(), _O_RDWR | _O_CREAT | _O_NOINHERIT, _SH_DENYRW,
               _S_IREAD | _S_IWRITE) == 0) {
    *fd = lock;
    return 0;
  }
  if (errno == EACCES) {
    clog(log, CLOG_WARN, "another collection run holds the lock");
    return 0;
  }
  clog_perror(log, CLOG_ERROR, "POP3: could not open the lock file");
  return -1;
}
#else
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int spool_lock_take(clog_info *log, const spool *s, int *fd) {
  *fd = -1;
  const std::string path = spool_path(s, "torvane.lock");
  // Never through a link: a planted one would have the run create or open
  // a file of someone else's choosing.
  int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock < 0) {
    clog_perror(log, CLOG_ERROR, "POP3: could not open the lock file");
    clog(log, CLOG_ERROR, "POP3: no lock file %s, not collecting", path.c_str());
    return -1;
  }
  struct stat st {};
  if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
    clog(log, CLOG_ERROR, "POP3: the lock file %s is not a regular file, not collecting",
         path.c_str());
    close(lock);
    return -1;
  }
  while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      clog(log, CLOG_WARN, "another collection run holds the lock");
    } else {
      clog_perror(log, CLOG_ERROR, "POP3: could not lock the lock file");
      close(lock);
      return -1;
    }
    close(lock);
    return 0;
  }
  clog(log, CLOG_DEBUG, "POP3: holding the lock %s", path.c_str());
  *fd = lock;
  return 0;
}
#endif
