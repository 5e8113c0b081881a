// spool_record_read - the kept record of a stored copy, as written by
// spool_record_write
//
// The record decides that a copy is posted again, so it is taken only as
// the running user left it: a plain file of its own with one link, opened
// without following a link, read whole, every line ended. Keys this version
// does not know are skipped, so a later version may add some.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

namespace {

constexpr off_t kLongestRecord = 64 << 10;

#ifdef _WIN32
constexpr int kOpen = O_RDONLY | O_NOINHERIT | O_BINARY;
bool ours(const struct stat &) { return true; }
#else
constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
bool ours(const struct stat &info) { return info.st_uid == geteuid() && info.st_nlink == 1; }
#endif

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A value as spool_record_write escaped it; false when it is not one.
bool unescape(const std::string &text, std::string *value) {
  value->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      value->push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low < 0) return false;
    value->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool number(const std::string &text, int64_t *out) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  *out = strtoll(text.c_str(), nullptr, 10);
  return true;
}

// Parses the whole text; false when it is not a record.
bool parse(const std::string &text, spool_record *record) {
  *record = spool_record{};
  bool header = false, origin = false, first = false, attempts = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a line cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!header) {
      if (line != "torvane-kept 1") return false;
      header = true;
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    int64_t n = 0;
    if (key == "origin") {
      origin = unescape(value, &record->origin);
      if (!origin) return false;
    } else if (key == "first-kept") {
      first = number(value, &record->first_kept);
      if (!first) return false;
    } else if (key == "last-attempt") {
      if (!number(value, &record->last_attempt)) return false;
    } else if (key == "attempts") {
      attempts = number(value, &n) && n <= INT32_MAX;
      if (!attempts) return false;
      record->attempts = static_cast<int32_t>(n);
    } else if (key == "sender") {
      record->has_sender = unescape(value, &record->sender);
      if (!record->has_sender) return false;
    } else if (key == "recipient") {
      record->has_recipient = unescape(value, &record->recipient);
      if (!record->has_recipient) return false;
    }
  }
  return header && origin && first && attempts;
}

}  // namespace

int spool_record_read(clog_info *log, const char *stored_path, spool_record *record) {
  const std::string path = spool_record_path(stored_path);
  const int fd = open(path.c_str(), kOpen);
  if (fd < 0 && errno == ENOENT) return 0;
  if (fd < 0) {
    clog(log, CLOG_ERROR, "DL: The kept record %s cannot be read: %s", path.c_str(),
         errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    return -1;
  }
  struct stat info;
  std::string text;
  const char *problem = nullptr;
  if (fstat(fd, &info) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a plain file";
  } else if (!ours(info)) {
    problem = "not the running user's own file with one link";
  } else if (info.st_size > kLongestRecord) {
    problem = "too long";
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (problem == nullptr && done < text.size()) {
      const auto n = read(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = strerror(errno);
      if (n == 0) problem = "it shrank while it was read";
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (problem == nullptr && !parse(text, record)) problem = "damaged";
  if (problem == nullptr) return 1;
  clog(log, CLOG_ERROR, "DL: The kept record %s cannot be used: %s", path.c_str(), problem);
  return -1;
}
