// legacy_marks_read - the MARK lines of a log, for copies without a record
//
// Versions before kept records marked a kept copy only by the MARK line of
// its run ("Message torvmail_Ab12Cd: ...; exit 70" or "...; kept"). Rotated
// logs are often compressed, so a log is read through zlib, which reads a
// plain file as it is. Only whole lines count.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/driver.h"
#include "driver/requeue.h"
#include "spool/spool.h"
#include "support/clog.h"

namespace {

// "[2027.01.03 11:20:00 4242] MARK  Message NAME: ...; ENDING"
bool take_line(const std::string &line, std::map<std::string, legacy_mark> *marks) {
  struct tm when {};
  int pid = 0, used = 0;
  if (sscanf(line.c_str(), "[%d.%d.%d %d:%d:%d %d] MARK  Message %n", &when.tm_year, &when.tm_mon,
             &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &pid, &used) != 7 ||
      used == 0)
    return false;
  const size_t colon = line.find(':', static_cast<size_t>(used));
  const size_t last = line.rfind("; ");
  if (colon == std::string::npos || last == std::string::npos || last < colon) return false;
  const std::string name = line.substr(static_cast<size_t>(used), colon - used);
  if (!spool_name_is(name.c_str(), spool_kind::copy)) return false;
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  when.tm_isdst = -1;  // the log writes local time
  legacy_mark &mark = (*marks)[name];
  mark.ending = line.substr(last + 2);
  mark.when = mktime(&when);
  return true;
}

}  // namespace

int legacy_marks_read(clog_info *log, const char *path, std::map<std::string, legacy_mark> *marks) {
  gzFile file = gzopen(path, "rb");
  if (file == nullptr) {
    clog(log, CLOG_ERROR, "REQUEUE: Cannot read the log %s: %s", path, strerror(errno));
    return -1;
  }
  char buffer[16384];
  std::string line;
  while (gzgets(file, buffer, sizeof buffer) != nullptr) {
    line += buffer;
    if (line.empty() || line.back() != '\n') continue;  // the rest of a long line follows
    line.pop_back();
    take_line(line, marks);
    line.clear();
  }
  int error = Z_OK;
  const char *text = gzerror(file, &error);
  const bool whole = error == Z_OK && gzeof(file) != 0;  // Z_BUF_ERROR: cut short
  std::string reason = text != nullptr ? text : "";
  gzclose(file);
  if (whole) return 0;
  clog(log, CLOG_ERROR, "REQUEUE: Cannot read the log %s to its end: %s", path,
       error == Z_ERRNO ? strerror(errno) : reason.c_str());
  return -1;
}
