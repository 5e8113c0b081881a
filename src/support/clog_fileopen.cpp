// clog_fileopen - open the log file for appending
//
// Binary mode: clog writes each line end itself (CR LF in the Windows
// build), and a text-mode stream would turn its LF into a second CR LF.
#include <cerrno>
#include <cstring>

#include "support/clog.h"

FILE *clog_fileopen(const char *path) {
  if (path == nullptr) return nullptr;
  FILE *file = fopen(path, "ab");
  if (file == nullptr)
    fprintf(stderr, "Could not log to file \"%s\" - \"%s\"\n", path, strerror(errno));
  return file;
}
