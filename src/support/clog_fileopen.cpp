// clog_fileopen - open the log file for appending
#include <cerrno>
#include <cstring>

#include "support/clog.h"

FILE *clog_fileopen(const char *path) {
  if (path == nullptr) return nullptr;
  FILE *file = fopen(path, "a");
  if (file == nullptr)
    fprintf(stderr, "Could not log to file \"%s\" - \"%s\"\n", path, strerror(errno));
  return file;
}
