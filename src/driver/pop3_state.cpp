// pop3_state_open, _find, _set, _forget, _sync, _rewrite, _free - the state
// file of one mailbox (its format is described in pop3_internal.h)
//
// An id is only ever taken as handled from a file that was read whole: an
// empty file, a missing or cut-short header, or any whole line that does
// not parse makes the file untrustworthy, which stops the mailbox rather
// than fetching (and posting) everything again. Only a last record line
// without its LF is passed over: an append that a power loss cut short, and
// the one before it still stands.
//
// The ids live in one text and the records in one array, found through an
// open-addressing hash table, so that lookups take constant time and a
// record costs its id's bytes and some 32 more.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/pop3_internal.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

constexpr std::string_view kHeader = "torvane-pop3-state 1";
// The states of IMAP folders: the same records, under names of their own.
constexpr std::string_view kImapHeader = "torvane-imap-state 1";
constexpr size_t kMaxUid = 70;
constexpr size_t kMaxFile = 255;

#ifdef _WIN32
// The Windows runtime: descriptors kept from child processes with
// O_NOINHERIT, files binary (text mode would write CR LF), fsync is
// _commit. Owner-only rights are the folder's ACL's business: the runtime's
// modes only know read-only. Links are not followed by the runtime's open
// at all.
constexpr int kPrivateOpen = O_NOINHERIT | O_BINARY;
int sync_descriptor(int fd) { return _commit(fd); }
int cut_back(int fd, int64_t size) { return _chsize_s(fd, size) == 0 ? 0 : -1; }
int64_t end_of(int fd) { return _lseeki64(fd, 0, SEEK_END); }
#else
constexpr int kPrivateOpen = O_CLOEXEC | O_NOFOLLOW;
int sync_descriptor(int fd) { return fsync(fd); }
int cut_back(int fd, int64_t size) { return ftruncate(fd, static_cast<off_t>(size)); }
int64_t end_of(int fd) { return lseek(fd, 0, SEEK_END); }
#endif

struct status_name {
  pop3_status status;
  std::string_view name;
  bool has_file;
};
constexpr status_name kStatuses[] = {
    {pop3_status::fetched, "fetched", true},      {pop3_status::stored, "stored", true},
    {pop3_status::delivered, "delivered", false}, {pop3_status::kept, "kept", true},
    {pop3_status::acted, "acted", false},
};

const status_name *find_status(std::string_view word) {
  for (const auto &s : kStatuses)
    if (word == s.name) return &s;
  return nullptr;
}

const status_name &name_of(pop3_status status) {
  for (const auto &s : kStatuses)
    if (s.status == status) return s;
  return kStatuses[0];
}

void append_line(std::string &out, const pop3_state *state, const pop3_state_record &record) {
  out += pop3_state_uid(state, record);
  out += ' ';
  out += name_of(record.status).name;
  if (name_of(record.status).has_file) {
    out += ' ';
    out += pop3_state_file(state, record);
  }
  if (record.status == pop3_status::kept) {
    out += ' ';
    out += std::to_string(record.attempts);
    out += ' ';
    out += std::to_string(record.last_try);
  }
  out += '\n';
}

// Writes all of `text`; false on failure (errno set).
bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    auto n = write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint64_t hash_of(std::string_view text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The slot that holds `uid`, or the free slot where it would go.
size_t slot_of(const pop3_state *state, std::string_view uid) {
  const size_t mask = state->slots.size() - 1;
  for (size_t i = hash_of(uid) & mask;; i = (i + 1) & mask) {
    const uint32_t at = state->slots[i];
    if (at == 0 || pop3_state_uid(state, state->records[at - 1]) == uid) return i;
  }
}

// Keeps the table at most half full (throws std::bad_alloc).
void grow_table(pop3_state *state) {
  if (!state->slots.empty() && (state->records.size() + 1) * 2 <= state->slots.size()) return;
  std::vector<uint32_t> old = std::move(state->slots);
  state->slots.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (uint32_t at : old)
    if (at != 0) state->slots[slot_of(state, pop3_state_uid(state, state->records[at - 1]))] = at;
}

uint32_t keep_text(pop3_state *state, std::string_view text) {
  if (state->text.size() > UINT32_MAX - text.size()) throw std::bad_alloc();
  const auto at = static_cast<uint32_t>(state->text.size());
  state->text.append(text);
  return at;
}

// Puts the record in memory (throws std::bad_alloc).
void remember(pop3_state *state, std::string_view uid, pop3_status status, std::string_view file,
              uint16_t attempts, int64_t last_try) {
  grow_table(state);
  const size_t slot = slot_of(state, uid);
  if (state->slots[slot] == 0) {
    pop3_state_record record;
    record.uid_at = keep_text(state, uid);
    record.uid_len = static_cast<uint8_t>(uid.size());
    state->records.push_back(record);
    state->slots[slot] = static_cast<uint32_t>(state->records.size());
  }
  pop3_state_record &record = state->records[state->slots[slot] - 1];
  if (file.empty()) {
    record.file_len = 0;
  } else if (pop3_state_file(state, record) != file) {
    record.file_at = keep_text(state, file);
    record.file_len = static_cast<uint8_t>(file.size());
  }
  record.status = status;
  record.attempts = status == pop3_status::kept ? attempts : 0;
  record.last_try = status == pop3_status::kept ? last_try : 0;
}

// The next space-separated word of `line` from `*at` on (moved past it).
std::string_view next_word(std::string_view line, size_t *at) {
  if (*at >= line.size()) return {};
  size_t end = line.find(' ', *at);
  if (end == std::string_view::npos) end = line.size();
  std::string_view word = line.substr(*at, end - *at);
  *at = end + 1;
  return word;
}

bool parse_number(std::string_view word, int64_t max, int64_t *out) {
  if (word.empty() || word.size() > 18) return false;
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

// Parses one whole line into a record; false when it is not a valid line.
bool take_line(pop3_state *state, std::string_view line) {
  size_t at = 0;
  const std::string_view uid = next_word(line, &at);
  const status_name *status = find_status(next_word(line, &at));
  if (uid.empty() || uid.size() > kMaxUid || status == nullptr) return false;
  for (unsigned char c : uid)
    if (c < 0x21 || c > 0x7e) return false;
  std::string_view file;
  if (status->has_file) {
    file = next_word(line, &at);
    if (file.empty() || file.size() > kMaxFile || file.find_first_of("/\\") != file.npos)
      return false;
  }
  int64_t attempts = 0, last_try = 0;
  if (status->status == pop3_status::kept && at < line.size() &&
      (!parse_number(next_word(line, &at), UINT16_MAX, &attempts) ||
       !parse_number(next_word(line, &at), INT64_MAX / 2, &last_try)))
    return false;
  if (at < line.size() || (at > 0 && at == line.size() && line.back() == ' ')) return false;
  remember(state, uid, status->status, file, static_cast<uint16_t>(attempts), last_try);
  return true;
}

int open_private(const char *path, int flags) {
#ifdef _WIN32
  int fd = -1;
  return _sopen_s(&fd, path, flags | kPrivateOpen, _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0 ? fd : -1;
#else
  return open(path, flags | kPrivateOpen, 0600);
#endif
}

// Loads an existing file: 0, 1 when there is none, -1 (logged) on failure.
int load(clog_info *log, pop3_state *state) {
  int fd = open_private(state->path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return 1;
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be read: %s", state->path.c_str(),
         strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    state->text.reserve(static_cast<size_t>(st.st_size));  // more than the ids and names
  std::string pending;                                     // the start of a line the last read cut
  char chunk[65536];
  size_t line_number = 0;
  const char *damage = nullptr;
  bool failed = false;
  while (damage == nullptr) {
    if (g_cfile_stop != 0) {
      close(fd);
      clog(log, CLOG_ERROR, "POP3: state file %s: stopped while reading it", state->path.c_str());
      return -1;
    }
    auto n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (damage == nullptr) {
      const size_t end = rest.find('\n');
      if (end == rest.npos) {
        pending.append(rest);
        break;
      }
      std::string_view line = rest.substr(0, end);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (++line_number == 1 ? line != state->header : !take_line(state, line)) damage = "damaged";
      rest.remove_prefix(end + 1);
      pending.clear();
    }
  }
  const int error = errno;
  close(fd);
  if (failed) {
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be read: %s", state->path.c_str(),
         strerror(error));
    return -1;
  }
  if (damage == nullptr && line_number == 0)
    damage = pending.empty() ? "empty" : "header cut short";
  if (damage != nullptr) {
    if (line_number == 0)
      clog(log, CLOG_ERROR, "POP3: state file %s is not whole (%s); it stays for inspection",
           state->path.c_str(), damage);
    else
      clog(log, CLOG_ERROR, "POP3: state file %s is damaged at line %zu; it stays for inspection",
           state->path.c_str(), line_number);
    return -1;
  }
  if (!pending.empty())
    clog(log, CLOG_WARN, "POP3: state file %s ends in a line cut short, ignoring it",
         state->path.c_str());
  return 0;
}

int open_append(clog_info *log, pop3_state *state) {
  if (state->append_fd >= 0) close(state->append_fd);
  state->append_fd = open_private(state->path.c_str(), O_WRONLY | O_APPEND);
  if (state->append_fd < 0) {
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
         strerror(errno));
    return -1;
  }
  return 0;
}

// Removes the temporary files of the folder state `name` in `dir`: left
// by a run that ended while rewriting it.
void sweep_temporaries(clog_info *log, const std::string &dir, const std::string &name) {
#ifdef _WIN32
  (void)log;
  (void)dir;
  (void)name;  // as for the other leftovers, no directory is swept there
#else
  DIR *listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> found;
  while (const dirent *entry = readdir(listing))
    if (spool_state_temporary_is(entry->d_name, spool_state::imap, name.c_str()))
      found.push_back(dir + entry->d_name);
  closedir(listing);
  for (const auto &path : found)
    if (unlink(path.c_str()) == 0)
      clog(log, CLOG_WARN, "IMAP: removed %s, left by a run that ended while writing it",
           path.c_str());
#endif
}

}  // namespace

std::string_view pop3_state_uid(const pop3_state *state, const pop3_state_record &record) {
  return std::string_view(state->text).substr(record.uid_at, record.uid_len);
}

std::string_view pop3_state_file(const pop3_state *state, const pop3_state_record &record) {
  return std::string_view(state->text).substr(record.file_at, record.file_len);
}

const pop3_state_record *pop3_state_find(const pop3_state *state, std::string_view uid) {
  if (state->slots.empty()) return nullptr;
  const uint32_t at = state->slots[slot_of(state, uid)];
  if (at == 0 || state->records[at - 1].status == pop3_status::gone) return nullptr;
  return &state->records[at - 1];
}

bool pop3_state_is_file(std::string_view name) {
  const std::string text(name);
  return spool_state_is(text.c_str(), spool_state::pop3) ||
         spool_state_is(text.c_str(), spool_state::imap);
}

// Only POP3 states' temporaries: the collection sweeps them while nothing
// else writes a state, which folders that idle in the same process may.
// A folder's state sweeps its own when it is opened.
bool pop3_state_is_temporary(std::string_view name) {
  return spool_state_temporary_is(std::string(name).c_str(), spool_state::pop3);
}

pop3_state *pop3_state_open(clog_info *log, const std::string &dir, const char *host, uint16_t port,
                            const char *user, const char *folder) {
  try {
    pop3_state_owner state(new pop3_state);
    state->dir = dir;
    state->header = folder != nullptr ? kImapHeader : kHeader;
    state->name = std::string(user) + "@" + host + ":" + std::to_string(port);
    if (folder != nullptr) {
      state->name += "/";
      state->name += folder;
    }
    const std::string file = spool_state_name(
        folder != nullptr ? spool_state::imap : spool_state::pop3, host, port, user, folder);
    state->path = dir + file;
    if (folder != nullptr) sweep_temporaries(log, dir, file);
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

void pop3_state_destroy(pop3_state **p) {
  if (p == nullptr || *p == nullptr) return;
  pop3_state *state = *p;
  *p = nullptr;
  if (state->append_fd >= 0) close(state->append_fd);
  delete state;
}

int pop3_state_set(clog_info *log, pop3_state *state, std::string_view uid, pop3_status status,
                   std::string_view file, uint16_t attempts, int64_t last_try) {
  const bool has_file = name_of(status).has_file;
  if (uid.empty() || uid.size() > kMaxUid ||
      (has_file && (file.empty() || file.size() > kMaxFile))) {
    clog(log, CLOG_ERROR, "POP3: state file %s: an id or file name that cannot be recorded",
         state->path.c_str());
    return -1;
  }
  try {
    const pop3_state_record *found = pop3_state_find(state, uid);
    const pop3_state_record before_set = found != nullptr ? *found : pop3_state_record{};
    remember(state, uid, status, has_file ? file : std::string_view(), attempts, last_try);
    std::string line;
    append_line(line, state, *pop3_state_find(state, uid));
    const int64_t before = state->append_fd >= 0 ? end_of(state->append_fd) : -1;
    if (before >= 0 && write_all(state->append_fd, line)) return 0;
    const int error = state->append_fd < 0 ? EBADF : errno;
    // A part of a line would spoil every line after it: the file is cut
    // back, or no more is appended this run (the rewrite at its end says all).
    if (before >= 0 && cut_back(state->append_fd, before) != 0) {
      close(state->append_fd);
      state->append_fd = -1;
    }
    clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
         strerror(error));
    // Memory must not claim what the file does not say.
    pop3_state_record &record = state->records[state->slots[slot_of(state, uid)] - 1];
    if (found != nullptr) {
      record = before_set;
    } else {
      record.status = pop3_status::gone;
    }
    return -1;
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory recording %.*s in %s", static_cast<int>(uid.size()),
         uid.data(), state->path.c_str());
    return -1;
  }
}

void pop3_state_forget(pop3_state *state, std::string_view uid) {
  if (state->slots.empty()) return;
  const uint32_t at = state->slots[slot_of(state, uid)];
  if (at != 0) state->records[at - 1].status = pop3_status::gone;
}

int pop3_state_sync(clog_info *log, pop3_state *state) {
  if (state->append_fd >= 0 && sync_descriptor(state->append_fd) == 0) return 0;
  clog(log, CLOG_ERROR, "POP3: state file %s cannot be synced: %s", state->path.c_str(),
       state->append_fd < 0 ? "not open" : strerror(errno));
  return -1;
}

namespace {

// The rewrite's content: the header and every record not gone.
struct rewrite_job {
  pop3_state *state;
  bool stopped = false;    // the run is being stopped
  bool no_memory = false;  // a piece of the text could not be made
};

// Written in pieces: a state of millions of ids is not copied whole.
int write_records(void *context, cfile **f) {
  auto *job = static_cast<rewrite_job *>(context);
  pop3_state *state = job->state;
  try {
    std::string text = std::string(state->header) + "\n";
    for (size_t i = 0; i <= state->records.size(); ++i) {
      if (i < state->records.size() && state->records[i].status != pop3_status::gone)
        append_line(text, state, state->records[i]);
      if (text.size() >= 65536 || i == state->records.size()) {
        if (cfile_write(f, text.data(), text.size()) < 0) return -1;
        text.clear();
        if (g_cfile_stop != 0) break;
      }
    }
  } catch (const std::bad_alloc &) {
    job->no_memory = true;
    errno = ENOMEM;
    return -1;
  }
  if (g_cfile_stop != 0) {
    // What was appended stays valid: a stopped run does not spend the
    // time to sync and replace it.
    job->stopped = true;
    errno = EINTR;
    return -1;
  }
  return 0;
}

// Windows replaces no file that is open: the appending descriptor goes
// first (open_append opens it again on the new file).
void close_append(void *context) {
#ifdef _WIN32
  pop3_state *state = static_cast<rewrite_job *>(context)->state;
  if (state->append_fd >= 0) {
    close(state->append_fd);
    state->append_fd = -1;
  }
#else
  (void)context;
#endif
}

}  // namespace

int pop3_state_rewrite(clog_info *log, pop3_state *state) {
  try {
    const std::string temporary = spool_state_template(state->path);
    rewrite_job job{state};
    const cfile_replacement replacement{state->path.c_str(), temporary.c_str(), false,
                                        write_records,       close_append,      &job};
    cfile_replace_step failed = cfile_replace_step::none;
    if (cfile_replace(&replacement, &failed) != 0) {
      const int error = errno;
      if (job.no_memory)
        clog(log, CLOG_ERROR, "POP3: out of memory writing %s", state->path.c_str());
      else if (failed == cfile_replace_step::folder)
        clog(log, CLOG_ERROR, "POP3: directory of the state file %s cannot be synced: %s",
             state->path.c_str(), strerror(error));
      else if (job.stopped)
        clog(log, CLOG_ERROR, "POP3: state file %s: stopped before it was rewritten",
             state->path.c_str());
      else
        clog(log, CLOG_ERROR, "POP3: state file %s cannot be written: %s", state->path.c_str(),
             strerror(error));
      return -1;
    }
    return open_append(log, state);
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory writing %s", state->path.c_str());
    return -1;
  }
}
