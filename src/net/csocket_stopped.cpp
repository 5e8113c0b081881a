// csocket_stopped - an interrupted socket wait that must not resume
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) cuts the wait short; the run is
// to end, so the operation fails at once rather than waiting out its
// time-out. The session is then lost, and the server keeps what was not
// committed.
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

bool csocket_stopped(clog_info *log, const char *what) {
  if (g_cfile_stop == 0) return false;
  clog(log, CLOG_ERROR, "%s: stopped by a signal", what);
  return true;
}
