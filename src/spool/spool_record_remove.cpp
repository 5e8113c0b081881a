// spool_record_remove - a delivered copy's record goes with the copy
//
// Most copies never had a record. Looking first costs a path look-up
// only, where removing a name that is not there still takes the
// directory's lock against every file being made in it meanwhile.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

int spool_record_remove(clog_info *log, const char *stored_path) {
  const std::string path = spool_record_path(stored_path);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  if (remove(path.c_str()) == 0 || errno == ENOENT) return 0;
  clog(log, CLOG_WARN, "DL: Could not remove the kept record %s: %s", path.c_str(),
       strerror(errno));
  return -1;
}
