// clog_setmode - give a log file made by this run its configured mode
#include "support/clog.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

int clog_setmode(clog_info *log, int mode) {
  if (log == nullptr || log->log_file == nullptr || !log->file_created) return 0;
#ifdef _WIN32
  (void)mode;  // Windows keeps its own file rights
  return 0;
#else
  if (fchmod(fileno(log->log_file), static_cast<mode_t>(mode)) != 0) {
    clog_perror(log, CLOG_ERROR, "clog_setmode()::fchmod()");
    return -1;
  }
  return 0;
#endif
}
