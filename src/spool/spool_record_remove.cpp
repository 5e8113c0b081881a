// spool_record_remove - a delivered copy's record goes with the copy
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

int spool_record_remove(clog_info *log, const char *stored_path) {
  const std::string path = spool_record_path(stored_path);
  if (remove(path.c_str()) == 0 || errno == ENOENT) return 0;
  clog(log, CLOG_WARN, "DL: Could not remove the kept record %s: %s", path.c_str(),
       strerror(errno));
  return -1;
}
