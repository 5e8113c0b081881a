// pop3_state_open, _set, _forget, _sync, _rewrite, _free - the state file of
// one mailbox (its format is described in pop3_internal.h)
//
// An id is only ever taken as handled from a line that was read whole: a
// last line without its LF (a write cut short by a crash) is ignored, and
// any other line that does not parse makes the whole file untrustworthy,
// which stops the mailbox rather than fetching everything again.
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
#include <new>

#include "driver/pop3_internal.h"
#include "support/clog.h"

namespace {

constexpr const char *kHeader = "torvane-pop3-state 1";

#ifdef _WIN32
// The Windows runtime: descriptors kept from child processes with
// O_NOINHERIT, files binary (text mode would write CR LF), fsync is
// _commit, and rename() never replaces an existing file. A folder cannot be
// synced there; the file's own commit is all there is. Owner-only rights
// are the folder's ACL's business: the runtime's modes only know read-only.
constexpr int kPrivateOpen = O_NOINHERIT | O_BINARY;
constexpr const char *kReadMode = "rbN";
int sync_descriptor(int fd) { return _commit(fd); }
int owner_only(int) { return 0; }
int replace_file(const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
int sync_folder(const std::string &) { return 0; }
#else
constexpr int kPrivateOpen = O_CLOEXEC;
constexpr const char *kReadMode = "rbe";
int sync_descriptor(int fd) { return fsync(fd); }
int owner_only(int fd) { return fchmod(fd, 0600); }
int replace_file(const char *from, const char *to) { return rename(from, to); }
// The rename itself must reach storage before anything relies on it.
int sync_folder(const std::string &dir) {
  int dir_fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dir_fd >= 0 && fsync(dir_fd) == 0;
  int error = errno;
  if (dir_fd >= 0) close(dir_fd);
  errno = error;
  return synced ? 0 : -1;
}
#endif

struct status_name {
  pop3_status status;
  const char *name;
  bool has_file;
};
constexpr status_name kStatuses[] = {
    {pop3_status::fetched, "fetched", true},
    {pop3_status::stored, "stored", true},
    {pop3_status::delivered, "delivered", false},
    {pop3_status::kept, "kept", true},
};

const status_name *find_status(const std::string &word) {
  for (const auto &s : kStatuses)
    if (word == s.name) return &s;
  return nullptr;
}

const status_name &name_of(pop3_status status) {
  for (const auto &s : kStatuses)
    if (s.status == status) return s;
  return kStatuses[0];
}

// One character of a host or user name in the state file's name: letters,
// digits and ".-_@+" stay, everything else becomes %XX.
void append_escaped(std::string &out, const char *text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (isalnum(*p) != 0 || strchr(".-_@+", *p) != nullptr) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += hex[*p >> 4];
      out += hex[*p & 15];
    }
  }
}

std::string line_of(const std::string &uid, const pop3_state_record &record) {
  std::string line = uid + " " + name_of(record.status).name;
  if (name_of(record.status).has_file) line += " " + record.file;
  return line + "\n";
}

// Writes all of `text`; false on failure (errno set).
bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Parses one whole line into records; false when it is not a valid line.
bool take_line(pop3_state *state, const std::string &line) {
  size_t first = line.find(' ');
  if (first == std::string::npos || first == 0) return false;
  size_t second = line.find(' ', first + 1);
  std::string uid = line.substr(0, first);
  std::string word =
      line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const status_name *status = find_status(word);
  if (status == nullptr || uid.size() > 70) return false;
  std::string file = second == std::string::npos ? "" : line.substr(second + 1);
  if (status->has_file != !file.empty() || file.find_first_of("/ ") != std::string::npos)
    return false;
  state->records[uid] = pop3_state_record{status->status, file};
  return true;
}

// Loads an existing file: 0, 1 when there is none, -1 (logged) on failure.
int load(clog_info *log, pop3_state *state) {
  FILE *in = fopen(state->path.c_str(), kReadMode);
  if (in == nullptr) {
    if (errno == ENOENT) return 1;
    clog_perror(log, CLOG_ERROR, "POP3: could not read the state file");
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be read", state->path.c_str());
    return -1;
  }
  std::string text;
  char chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  bool failed = ferror(in) != 0;
  fclose(in);
  size_t start = 0, line_number = 0;
  while (!failed && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      clog(log, CLOG_WARN, "POP3: state file %s ends in a line cut short, ignoring it",
           state->path.c_str());
      break;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (++line_number == 1 ? line != kHeader : !take_line(state, line)) {
      clog(log, CLOG_ERROR, "POP3: state file %s is damaged at line %zu", state->path.c_str(),
           line_number);
      return -1;
    }
  }
  if (failed) {
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be read", state->path.c_str());
    return -1;
  }
  return 0;
}

int open_append(clog_info *log, pop3_state *state) {
  if (state->append_fd >= 0) close(state->append_fd);
  state->append_fd = open(state->path.c_str(), O_WRONLY | O_APPEND | kPrivateOpen);
  if (state->append_fd < 0) {
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
         strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

pop3_state *pop3_state_open(clog_info *log, const std::string &dir, const char *host, uint16_t port,
                            const char *user) {
  try {
    torvane::owned<pop3_state, pop3_state_free> state(new pop3_state);
    state->dir = dir;
    state->name = std::string(user) + "@" + host + ":" + std::to_string(port);
    std::string file = "torvane-pop3-";
    append_escaped(file, host);
    file += '-';
    file += std::to_string(port);
    file += '-';
    append_escaped(file, user);
    state->path = dir + file + ".state";
    int loaded = load(log, state.get());
    // A new state is written at once, so that a directory that cannot hold
    // it stops the mailbox before anything is fetched.
    if (loaded < 0 || (loaded == 1 && pop3_state_rewrite(log, state.get()) != 0) ||
        (loaded == 0 && open_append(log, state.get()) != 0))
      return nullptr;
    clog(log, CLOG_DEBUG, "POP3: %s: state file %s, %zu ids", state->name.c_str(),
         state->path.c_str(), state->records.size());
    return state.release();
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory reading the state of %s@%s", user, host);
    return nullptr;
  }
}

void pop3_state_free(pop3_state *state) {
  if (state == nullptr) return;
  if (state->append_fd >= 0) close(state->append_fd);
  delete state;
}

int pop3_state_set(clog_info *log, pop3_state *state, const std::string &uid, pop3_status status,
                   const std::string &file) {
  try {
    pop3_state_record record{status, name_of(status).has_file ? file : ""};
    if (state->append_fd < 0 || !write_all(state->append_fd, line_of(uid, record))) {
      clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
           state->append_fd < 0 ? "not open" : strerror(errno));
      return -1;
    }
    state->records[uid] = record;
    return 0;
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory recording %s in %s", uid.c_str(),
         state->path.c_str());
    return -1;
  }
}

void pop3_state_forget(pop3_state *state, const std::string &uid) { state->records.erase(uid); }

int pop3_state_sync(clog_info *log, pop3_state *state) {
  if (state->append_fd >= 0 && sync_descriptor(state->append_fd) == 0) return 0;
  clog(log, CLOG_ERROR, "POP3: state file %s cannot be synced: %s", state->path.c_str(),
       strerror(errno));
  return -1;
}

int pop3_state_rewrite(clog_info *log, pop3_state *state) {
  try {
    std::string text = std::string(kHeader) + "\n";
    for (const auto &[uid, record] : state->records) text += line_of(uid, record);
    const std::string temporary = state->path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kPrivateOpen, 0600);
    bool written =
        fd >= 0 && owner_only(fd) == 0 && write_all(fd, text) && sync_descriptor(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
#ifdef _WIN32
    // A file open elsewhere cannot be replaced: the appending descriptor goes
    // first (open_append opens it again on the new file).
    if (written && state->append_fd >= 0) {
      close(state->append_fd);
      state->append_fd = -1;
    }
#endif
    if (written && replace_file(temporary.c_str(), state->path.c_str()) != 0) {
      written = false;
      error = errno;
    }
    if (!written) {
      if (fd >= 0) unlink(temporary.c_str());
      clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
           strerror(error));
      return -1;
    }
    if (sync_folder(state->dir) != 0) {
      clog(log, CLOG_ERROR, "POP3: directory of the state file %s cannot be synced: %s",
           state->path.c_str(), strerror(errno));
      return -1;
    }
    return open_append(log, state);
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory writing %s", state->path.c_str());
    return -1;
  }
}
