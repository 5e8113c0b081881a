// spool_check - refuse a temporary directory that others could tamper with
//
// Every stored message and part file lives in tmp_dir, and the collection
// lock, the mailbox states and the kept copies too. Someone else who can
// write there could swap a copy before it is posted, plant a link where a
// file is about to be made, or read what arrives; so the directory is held
// to the rules ssh's StrictModes applies to a home directory.
#include <cerrno>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

int spool_check([[maybe_unused]] clog_info *log, [[maybe_unused]] const spool *s) {
#ifdef _WIN32
  return 0;  // the Windows runtime gives no owner and no group or other bits to check
#else
  const std::string dir = spool_directory(s);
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
