// clog_close - close the log file and release the handle
#include <cstdlib>

#include "support/clog.h"

void clog_close(clog_info *log) {
  if (log == nullptr) return;
  clog_fileclose(log);
  free(log);
}
