// requeue.h - what torvane-requeue needs beyond the kept records (driver.h):
// opening a stored copy the way only a re-import may, and the MARK lines of
// logs for copies kept by versions that wrote no kept record.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>

struct clog_info;

// Opens the stored copy at `path` for reading without following a link and
// checks the opened file: a plain file of the running user with one link.
// Returns null with *fd open and *info its fstat, or the reason it is not
// taken ("a symbolic link", ...) with *fd -1.
const char *stored_copy_open(const char *path, int *fd, struct stat *info);

// The last MARK line of a message in a log: how it ended ("exit 70",
// "kept", "removed", ...) and when it was written.
struct legacy_mark {
  std::string ending;
  time_t when = 0;
};

// Reads the MARK lines of the log at `path` (plain or gzip-compressed) into
// *marks by stored copy name, a later line replacing an earlier one (give
// older logs first). 0, or -1 (logged ERROR) when the log cannot be read
// to its end.
int legacy_marks_read(clog_info *log, const char *path, std::map<std::string, legacy_mark> *marks);
