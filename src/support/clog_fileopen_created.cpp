// clog_fileopen_created - open the log file for appending
//
// A log file this call creates is readable and writable by its owner only:
// its lines name every message's sender and subject and the parser URLs. An
// existing file is appended to and keeps its mode.
//
// Binary mode: clog writes each line end itself (CR LF in the Windows
// build), and a text-mode stream would turn its LF into a second CR LF.
// Standard error is binary there too (clog_open), so the failure line
// carries its own CR LF as well.
#include <cerrno>
#include <cstring>

#include "support/clog.h"
#include "support/clog_internal.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

static constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC;

// The descriptor of the opened file, or -1 (errno set). *created tells
// whether the file was made here.
static int open_append(const char *path, int *created) {
  *created = 1;
  int fd = open(path, kAppend | O_CREAT | O_EXCL, 0600);
  if (fd != -1 || errno != EEXIST) return fd;
  *created = 0;
  fd = open(path, kAppend);
  if (fd != -1 || errno != ENOENT) return fd;
  // Removed in between, or a symbolic link to a file not yet there.
  *created = 1;
  return open(path, kAppend | O_CREAT, 0600);
}

static FILE *open_stream(const char *path, int *created) {
  int fd = open_append(path, created);
  if (fd == -1) return nullptr;
  FILE *file = fdopen(fd, "a");
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}
#else
// The runtime's own file rights apply on Windows; whether the file existed
// is looked at beforehand.
static FILE *open_stream(const char *path, int *created) {
  FILE *existing = fopen(path, "r");
  *created = existing == nullptr;
  if (existing != nullptr) fclose(existing);
  return fopen(path, "ab");
}
#endif

#ifdef _WIN32
static const char kLineEnd[] = "\r\n";
#else
static const char kLineEnd[] = "\n";
#endif

FILE *clog_fileopen_created(const char *path, int *created) {
  int made = 0;
  FILE *file = path != nullptr ? open_stream(path, &made) : nullptr;
  if (file == nullptr && path != nullptr)
    fprintf(stderr, "Could not log to file \"%s\" - \"%s\"%s", path, strerror(errno), kLineEnd);
  if (created != nullptr) *created = file != nullptr && made;
  return file;
}
