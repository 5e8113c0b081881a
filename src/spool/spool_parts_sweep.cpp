// spool_parts_sweep - remove part files that no run can still be using
//
// Part files live only while their message is handled; a run killed hard
// (SIGKILL, a power cut) leaves them behind. One older than a day belongs to
// no running torvane, so each run removes those it finds in the temporary
// directory and says how many.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifndef _WIN32
#include <dirent.h>
#endif

#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

constexpr time_t kOldAfterSeconds = 24 * 60 * 60;

}  // namespace

int spool_parts_sweep([[maybe_unused]] clog_info *log, [[maybe_unused]] const spool *s) {
#ifdef _WIN32
  return 0;  // nothing is swept there
#else
  if (s == nullptr) return 0;
  const std::string where = spool_path(s, "");
  const char *dir = where.c_str();
  const size_t dir_length = where.size();
  if (dir_length >= PATH_MAX) return 0;
  const char *prefix = spool_prefix(spool_kind::part);
  const size_t prefix_length = strlen(prefix);
  DIR *listing = opendir(dir_length > 0 ? dir : ".");
  if (listing == nullptr) return 0;  // intake says what is wrong with it
  const time_t now = time(nullptr);
  int removed = 0;
  while (const dirent *entry = readdir(listing)) {
    if (strncmp(entry->d_name, prefix, prefix_length) != 0) continue;
    char file[PATH_MAX];
    if (snprintf(file, sizeof file, "%s%s", dir, entry->d_name) >= static_cast<int>(sizeof file))
      continue;
    struct stat info;
    if (lstat(file, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime < kOldAfterSeconds) continue;
    if (cfile_unlink(file) == 0) ++removed;
  }
  closedir(listing);
  if (removed > 0)
    clog(log, CLOG_WARN, "DL: Removed %d part files older than a day from %s", removed,
         dir_length > 0 ? dir : "the current directory");
  return removed;
#endif
}
