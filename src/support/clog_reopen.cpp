// clog_reopen - open the log file again by its path
//
// A long-running process keeps its log file open; once logrotate has
// renamed it, the lines would go on into the rotated file. The file now at
// the path (made as clog_open makes it when it is missing) takes the place
// of the one open so far; the callback and its level stay. When the path
// cannot be opened, the old file stays in use, so that no line is lost.
#include "support/clog.h"
#include "support/clog_internal.h"

int clog_reopen(clog_info *log, const char *path, int file_level) {
  if (log == nullptr) return -1;
  int created = 0;
  FILE *file = clog_fileopen_created(path, &created);
  if (file == nullptr) return -1;
  clog_fileclose(log);
  log->log_file = file;
  log->file_created = created;
  log->file_level = file_level;
  return 0;
}
