// spool_record_write - the kept record of a stored copy, whole or not at all
//
// The record is what tells a re-import that the copy beside it is a kept
// message and what to post it with, so a crash must leave either the old
// record or the new one: the text goes to a new file of its own (created
// exclusively, never through a link), is synced, renamed over the record,
// and the directory synced. The text is one "key value" line each; bytes
// of a value that could break a line (control bytes) and "%" are written as
// %XX.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/clog.h"

namespace {

#ifdef _WIN32
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOINHERIT | O_BINARY;
int sync_descriptor(int fd) { return _commit(fd); }
int replace_file(const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
int sync_folder(const std::string &) { return 0; }  // a folder cannot be synced there
#else
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
int sync_descriptor(int fd) { return fsync(fd); }
int replace_file(const char *from, const char *to) { return rename(from, to); }
int sync_folder(const std::string &file) {
  const size_t slash = file.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
  return synced ? 0 : -1;
}
#endif

void append_value(std::string &out, const char *key, const std::string &value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += key;
  out += ' ';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '%') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '\n';
}

std::string record_text(const spool_record &record) {
  std::string text = "torvane-kept 1\n";
  append_value(text, "origin", record.origin);
  text += "first-kept " + std::to_string(record.first_kept) + "\n";
  text += "last-attempt " + std::to_string(record.last_attempt) + "\n";
  text += "attempts " + std::to_string(record.attempts) + "\n";
  if (record.has_sender) append_value(text, "sender", record.sender);
  if (record.has_recipient) append_value(text, "recipient", record.recipient);
  return text;
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const auto n = write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int spool_record_write(clog_info *log, const char *stored_path, const spool_record *record) {
  const std::string path = spool_record_path(stored_path);
  const std::string temporary = path + ".new";
  // Only the run that holds the copy writes its record, so a file under the
  // temporary name was left by a writer that did not finish.
  int fd = open(temporary.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0)
    fd = open(temporary.c_str(), kCreate, 0600);
  if (fd < 0) {
    clog(log, CLOG_ERROR, "DL: Could not record %s as kept: %s: %s", stored_path, temporary.c_str(),
         strerror(errno));
    return -1;
  }
  bool ok = write_all(fd, record_text(*record)) && sync_descriptor(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && replace_file(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    clog(log, CLOG_ERROR, "DL: Could not record %s as kept: %s: %s", stored_path, path.c_str(),
         strerror(error));
    return -1;
  }
  if (sync_folder(path) != 0) {
    clog(log, CLOG_ERROR, "DL: Could not sync the kept record %s to disk: %s", path.c_str(),
         strerror(errno));
    return -1;
  }
  return 0;
}
