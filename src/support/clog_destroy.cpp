// clog_destroy - close the log file, release the handle, clear the pointer
#include <cstdlib>

#include "support/clog.h"

void clog_destroy(clog_info **p) {
  if (p == nullptr || *p == nullptr) return;
  clog_info *log = *p;
  *p = nullptr;
  clog_fileclose(log);
  free(log);
}
