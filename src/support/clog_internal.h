// clog_internal.h - what the log operations share (private to src/support).
//
// The local time of a log-line prefix, shared by clog (log-file lines) and
// clog_stderr (standard-error lines), which both leave the prefix out when
// the system cannot tell the time.
#pragma once

#include <ctime>

// Local time now into *local; false when the system cannot tell it.
inline bool clog_local_now(struct tm *local) {
  time_t now = time(nullptr);
#ifdef _WIN32
  return localtime_s(local, &now) == 0;
#else
  return localtime_r(&now, local) != nullptr;
#endif
}
