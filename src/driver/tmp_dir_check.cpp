// tmp_dir_check - refuse a temporary directory that others could tamper with
//
// Every stored message and part file lives in tmp_dir, and the collection
// lock, the mailbox states and the kept copies too. Someone else who can
// write there could swap a copy before it is posted, plant a link where a
// file is about to be made, or read what arrives; so the directory is held
// to the rules ssh's StrictModes applies to a home directory.
#include <cerrno>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "support/clog.h"
#include "support/cstring.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

int tmp_dir_check(clog_info *log, const run_config *config) {
#ifdef _WIN32
  (void)log;
  (void)config;
  return 0;
#else
  // The directory without its separator ("/" stays), "." for the current one.
  const char *text = config->tmp_dir != nullptr ? config->tmp_dir->buffer : "";
  size_t length = strlen(text);
  while (length > 1 && text[length - 1] == '/') --length;
  const std::string dir = length == 0 ? std::string(".") : std::string(text, length);
  struct stat link {};
  if (lstat(dir.c_str(), &link) != 0) return 0;  // missing: the first file made there says so
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    clog(log, CLOG_ERROR, "XML: tmp_dir %s cannot be used: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  const char *via = S_ISLNK(link.st_mode) ? " (the target of its symbolic link)" : "";
  const uid_t me = geteuid();
  if (!S_ISDIR(st.st_mode)) return 0;  // as for a missing one
  const char *why = nullptr;
  if (st.st_uid != me && st.st_uid != 0)
    why = "it belongs to another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    why = "it is writable by its group or others and not sticky";
  if (why == nullptr) return 0;
  clog(log, CLOG_ERROR, "XML: tmp_dir %s is not safe to use: %s%s (owner uid %ld, mode %04o)",
       dir.c_str(), why, via, static_cast<long>(st.st_uid),
       static_cast<unsigned>(st.st_mode & 07777));
  return -1;
#endif
}
