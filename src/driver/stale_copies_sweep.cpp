// stale_copies_sweep - remove stored copies that no run will finish
//
// A pipe run killed hard (SIGKILL, a crash) leaves its stored copy without
// a kept record. The mail transfer agent saw the run end by a signal and
// brings that message again, so a day later the copy is of no use; copies
// with a record, and copies a mailbox or folder state names (a POP3 or
// IMAP run stored them), are never touched. Copies kept by versions before kept records existed
// have no record either; the marker file torvane-kept-since, made the first
// time this sweep looks at the directory, tells them apart by its time.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

#include "driver/driver.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"

#ifndef _WIN32
namespace {

constexpr time_t kOldAfterSeconds = 24 * 60 * 60;
constexpr char kMarker[] = "torvane-kept-since";
constexpr char kRecordTemporarySuffix[] = ".new";

bool ends_with(const std::string &text, const char *suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The time since which kept copies have records here; -1 when not known
// (the marker is made now: nothing is swept this time).
time_t records_since(clog_info *log, const std::string &dir) {
  const std::string marker = dir + kMarker;
  struct stat info;
  if (lstat(marker.c_str(), &info) == 0) return S_ISREG(info.st_mode) ? info.st_mtime : -1;
  if (errno != ENOENT) return -1;
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string text =
      std::string("Stored copies (") + spool_prefix(spool_kind::copy) +
      ") older than this file were kept by a torvane that marked\n"
      "kept copies only in its log; they are never swept. torvane-requeue -l LOG takes them.\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) unlink(marker.c_str());
  clog(log, CLOG_DEBUG, "DL: Kept copies in %s have kept records from now on (%s)", dir.c_str(),
       marker.c_str());
  return -1;
}

// The stored copies every mailbox state in `dir` names (the third word of
// its lines after the header). False when a state could not be read: then
// no copy can be known to be unnamed.
bool named_by_states(const std::string &dir, std::set<std::string> *names) {
  DIR *listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return false;
  bool whole = true;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (!spool_state_is(name.c_str(), spool_state::pop3) &&
        !spool_state_is(name.c_str(), spool_state::imap))
      continue;
    FILE *state = fopen((dir + name).c_str(), "re");
    if (state == nullptr) {
      whole = false;
      continue;
    }
    char line[4096];
    bool header = true;
    while (fgets(line, sizeof line, state) != nullptr) {
      if (header) {
        header = false;
        continue;
      }
      char uid[1024], status[64], file[PATH_MAX];
      if (sscanf(line, "%1023s %63s %4095s", uid, status, file) == 3) names->insert(file);
    }
    if (ferror(state) != 0) whole = false;
    fclose(state);
  }
  closedir(listing);
  return whole;
}

}  // namespace
#endif

int stale_copies_sweep([[maybe_unused]] clog_info *log, [[maybe_unused]] const run_config *config) {
#ifdef _WIN32
  // The Windows runtime gives no owner to check a copy by, and the
  // directory no sync; no stored copy is swept there.
  return 0;
#else
  if (config->tmp == nullptr) return 0;
  const std::string dir = spool_path(config->tmp, "");
  const time_t since = records_since(log, dir);
  if (since < 0) return 0;
  DIR *listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return 0;
  const time_t now = time(nullptr);
  std::vector<std::string> candidates;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const std::string path = dir + name;
    const bool record_temporary = name.compare(0, strlen(spool_prefix(spool_kind::record)),
                                               spool_prefix(spool_kind::record)) == 0 &&
                                  ends_with(name, kRecordTemporarySuffix);
    if (!spool_name_is(name.c_str(), spool_kind::copy) && !record_temporary) continue;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())
      continue;
    if (now - info.st_mtime < kOldAfterSeconds) continue;
    if (record_temporary) {  // a record write that never finished
      cfile_unlink(path.c_str());
      continue;
    }
    struct stat record;
    if (info.st_mtime >= since && lstat(spool_record_path(path.c_str()).c_str(), &record) != 0 &&
        errno == ENOENT)
      candidates.push_back(name);
  }
  closedir(listing);
  // The mailbox states are read only when there is something to decide.
  std::set<std::string> named;
  if (candidates.empty() || !named_by_states(dir, &named)) return 0;
  int removed = 0;
  for (const std::string &name : candidates)
    if (named.count(name) == 0 && cfile_unlink((dir + name).c_str()) == 0) ++removed;
  if (removed > 0)
    clog(log, CLOG_WARN,
         "DL: Removed %d stored copies older than a day without a kept record from %s: their "
         "runs ended by a signal before finishing, and the mail transfer agent brings such "
         "messages again",
         removed, dir.empty() ? "the current directory" : dir.c_str());
  return removed;
#endif
}
