// clog_setcallback - install or remove the log callback
#include "support/clog.h"

int clog_setcallback(clog_info *log, clog_callback callback) {
  if (log != nullptr) log->callback = callback;
  return 0;
}
