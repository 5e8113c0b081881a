// part_files_sweep - remove part files that no run can still be using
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

#include "driver/driver.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

constexpr char kPartPrefix[] = "torvmime_";
constexpr time_t kOldAfterSeconds = 24 * 60 * 60;

}  // namespace

int part_files_sweep(clog_info *log, const run_config *config) {
#ifdef _WIN32
  // Windows names part files through _tempnam, outside the configured
  // directory's control; nothing is swept there.
  (void)log;
  (void)config;
  return 0;
#else
  if (config->mime_template == nullptr) return 0;
  // The directory is the template without its file name ("torvmime_XXXXXX").
  const cstring *tmpl = config->mime_template;
  const int name_length = static_cast<int>(sizeof kPartPrefix - 1) + 6;
  char dir[PATH_MAX];
  int dir_length = tmpl->length - name_length;
  if (dir_length < 0 || dir_length >= static_cast<int>(sizeof dir)) return 0;
  memcpy(dir, tmpl->buffer, static_cast<size_t>(dir_length));
  dir[dir_length] = '\0';
  DIR *listing = opendir(dir_length > 0 ? dir : ".");
  if (listing == nullptr) return 0;  // intake says what is wrong with it
  const time_t now = time(nullptr);
  int removed = 0;
  while (const dirent *entry = readdir(listing)) {
    if (strncmp(entry->d_name, kPartPrefix, sizeof kPartPrefix - 1) != 0) continue;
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
