// clog_setcallbacklevel - set the highest level passed to the callback
//
// An out-of-range level is not clamped: it stores MARK and reports 0 so the
// caller knows its wish was not honoured.
#include "support/clog.h"

int clog_setcallbacklevel(clog_info *log, int level) {
  if (log == nullptr) return 0;
  if (level < CLOG_MARK || level > CLOG_TRACE) {
    log->callback_level = CLOG_MARK;
    return 0;
  }
  log->callback_level = level;
  return 1;
}
