// clog_fileclose - close the log file, keeping the handle
#include "support/clog.h"

void clog_fileclose(clog_info *log) {
  if (log == nullptr || log->log_file == nullptr) return;
  fflush(log->log_file);
  fclose(log->log_file);
  log->log_file = nullptr;
}
