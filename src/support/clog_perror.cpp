// clog_perror - log a text followed by the system's text for errno
//
// errno is taken first, before anything here can change it.
#include <cerrno>
#include <cstring>

#include "support/clog.h"

int clog_perror(clog_info *log, int level, const char *text) {
  int error = errno;
  if (log == nullptr) return 0;
  int effective = level < CLOG_MARK || level > CLOG_TRACE ? CLOG_MARK : level;
  if (effective > log->file_level && effective > log->callback_level) return 0;
  const char *reason = strerror(error);
  if (text != nullptr && text[0] != '\0') return clog(log, level, "%s %s", text, reason);
  return clog(log, level, "%s", reason);
}
