// clog_internal.h - what the log operations share (private to src/support).
//
// The local time of a log-line prefix, shared by clog (log-file lines) and
// clog_stderr (standard-error lines), which both leave the prefix out when
// the system cannot tell the time; the opening of the log file for clog_open.
#pragma once

#include <cstdio>
#include <ctime>

// Opens `path` for appending in binary mode (clog writes its own line
// ends); a file it creates gets mode 0600 (less by the umask), an existing
// one keeps its mode; sets *created (unless null) to 1 when the file was made
// by this call, else 0. Null for a null path; when the open fails, writes
// "Could not log to file \"path\" - \"reason\"" to stderr and returns null.
[[nodiscard]] FILE *clog_fileopen_created(const char *path, int *created);

// Local time now into *local; false when the system cannot tell it.
inline bool clog_local_now(struct tm *local) {
  time_t now = time(nullptr);
#ifdef _WIN32
  return localtime_s(local, &now) == 0;
#else
  return localtime_r(&now, local) != nullptr;
#endif
}
