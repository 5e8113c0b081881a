// keep_stored - make the stored message that a pipe run leaves behind durable
//
// In pipe mode the mail transfer agent forgets a message as soon as the run
// ends with status 0 or 70, so a stored copy that is kept (its delivery
// failed, or nothing could be posted) is then the only one, and must
// survive a crash: it is synced, with its directory, before the run gives
// its status. A copy removed after its delivery is never synced.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "support/cfile.h"
#include "support/clog.h"

int keep_stored(clog_info *log, const char *path) {
  if (access(path, F_OK) != 0 && errno == ENOENT) return 0;  // delivered and removed
  if (cfile_sync_path(path) == 0) {
    clog(log, CLOG_DEBUG, "DL: The email stays in %s, synced to disk", path);
    return 0;
  }
  clog(log, CLOG_ERROR, "DL: Could not sync the email kept in %s to disk (%s)", path,
       strerror(errno));
  return -1;
}
