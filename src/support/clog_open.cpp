// clog_open - make the log handle of the run
//
// g_clog_pid stays 0 while the first handle of a process is being made, so
// that anything printed in between carries no stale process id (one a
// forked process took over). Once it holds this process's id it is left
// alone: a second handle, made on another thread, must not blank the id in
// the lines the first one writes meanwhile.
#include <unistd.h>

#include <cstdlib>

#include "support/clog.h"
#include "support/clog_internal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

std::atomic<int32_t> g_clog_pid{0};

clog_info *clog_open(const char *path, int file_level, clog_callback callback, int callback_level) {
  const auto pid = static_cast<int32_t>(getpid());
  if (g_clog_pid != pid) g_clog_pid = 0;
#ifdef _WIN32
  // Standard error carries log lines when the file cannot be opened; they
  // end in CR LF already, which text mode would turn into CR CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  auto *log = static_cast<clog_info *>(calloc(1, sizeof(clog_info)));
  if (log == nullptr) return nullptr;  // the entry decides: it has no log to tell
  int created = 0;
  log->log_file = clog_fileopen_created(path, &created);
  log->file_created = created;
  log->file_level = log->log_file != nullptr ? file_level : 0;
  log->callback = callback;
  log->callback_level = callback != nullptr ? callback_level : 0;
  g_clog_pid = pid;
  return log;
}
