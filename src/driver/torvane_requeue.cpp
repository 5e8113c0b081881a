// torvane-requeue - post the stored copies that torvane kept, once more
//
//   torvane-requeue [-n] [-l LOG]... CONFIG LEVEL LOG
//   torvane-requeue --help | --version
//
// A copy is kept when its run wrote a kept record beside it (see driver.h);
// copies kept by earlier versions, which marked them only in the log, are
// taken from the MARK lines of the logs given with -l. Each one is posted
// in this process, with the delivery entries of CONFIG and the envelope its
// record holds, whatever mode the configuration is for (its pop3 entries
// are not polled); it is removed with its record only when that delivery
// says it was delivered, and otherwise stays with one attempt more in its
// record. Only plain files named like torvane's copies, of the running
// user, with one link, are taken, and what is posted is what was checked.
// The collection lock of the temporary directory keeps a POP3 run (and a
// second re-import) off the copies meanwhile. A first SIGINT or SIGTERM
// ends the work after the copy being posted; a second one stops that post.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

#include "driver/driver.h"
#include "driver/http_poster.h"
#include "driver/metrics.h"
#include "driver/requeue.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

// Exit statuses beyond torvane's own.
constexpr int kSomeLeft = 1;  // a copy not delivered, or one left for a person
constexpr int kLockHeld = TORVANE_EX_TEMPFAIL;

volatile sig_atomic_t g_finish = 0;  // first stop signal: end after this copy

extern "C" void on_stop(int number) {
  if (g_finish == 0)
    g_finish = number;
  else if (g_cfile_stop == 0)
    g_cfile_stop = number;  // the second one stops the post under way
}

void install_signals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed listing pipe must not end a post half-way
}

void usage() { fputs("usage: torvane-requeue [-n] [-l LOG]... CONFIG LEVEL LOG\n", stderr); }

void help() {
  fputs(
      "Usage: torvane-requeue [-n] [-l LOG]... CONFIG LEVEL LOG\n"
      "Posts every stored copy torvane kept in the temporary directory of the\n"
      "configuration CONFIG once more, to its delivery entries, logging to LOG\n"
      "at LEVEL like torvane. A copy that is delivered is removed; one that is\n"
      "not stays, its record counting one attempt more. Run it as the user\n"
      "torvane runs as.\n"
      "  -n      list what would be done; post nothing, change nothing\n"
      "  -l LOG  read the MARK lines of LOG (plain or gzip-compressed) for copies\n"
      "          kept by versions that wrote no kept record; give older logs first\n"
      "Exit status: 0 every kept copy was delivered (or there was none), 1 a copy\n"
      "was not delivered or a file needs a person, 64 wrong command line,\n"
      "70 the configuration, a log, the HTTP library or the lock could not be\n"
      "used, 75 another collection run or re-import holds the lock.\n",
      stdout);
}

// The name as it may be printed: control bytes and backslashes as \xHH.
std::string shown(const std::string &name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void say(const char *word, const std::string &name, const std::string &why) {
  printf("%-11s %s (%s)\n", word, shown(name).c_str(), why.c_str());
  fflush(stdout);
}

struct options {
  bool dry_run = false;
  std::vector<std::string> old_logs;
  const char *config = nullptr;
  const char *level = nullptr;
  const char *log = nullptr;
};

// 0 and *opts, or an exit status (help, version, wrong command line).
int parse_command_line(int argc, char **argv, options *opts, bool *done) {
  *done = false;
  int i = 1;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    help();
    *done = true;
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("torvane-requeue %s\n", TORVANE_VERSION);
    *done = true;
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "-n") == 0) {
      opts->dry_run = true;
    } else if (strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
      opts->old_logs.emplace_back(argv[++i]);
    } else if (strncmp(argv[i], "-l", 2) == 0 && argv[i][2] != '\0') {
      opts->old_logs.emplace_back(argv[i] + 2);
    } else {
      fprintf(stderr, "torvane-requeue: unknown option %s\n", argv[i]);
      usage();
      *done = true;
      return TORVANE_EX_USAGE;
    }
  }
  if (argc - i != 3) {
    usage();
    *done = true;
    return TORVANE_EX_USAGE;
  }
  opts->config = argv[i];
  opts->level = argv[i + 1];
  opts->log = argv[i + 2];
  return TORVANE_EX_OK;
}

clog_info *open_log(const char *path, const char *level_word) {
  const int level = clog_getlevel(level_word);
  clog_info *log = clog_open(path, level, nullptr, 0);
  if (log != nullptr && log->log_file == nullptr) {
    clog_setcallback(log, clog_stderr);
    clog_setcallbacklevel(log, level);
    clog(log, CLOG_ERROR, "Could not log to file, logging to stderr!");
  }
  return log;
}

// What the directory holds, by name.
struct listing {
  std::vector<std::string> copies;   // stored copy names
  std::vector<std::string> records;  // kept records whose copy is not there
  std::vector<std::string> strange;  // copy or record prefixes on names of no shape torvane makes
};

bool starts_with(const std::string &name, spool_kind kind) {
  const char *prefix = spool_prefix(kind);
  return name.compare(0, strlen(prefix), prefix) == 0;
}

// The name of the copy the kept record `record` stands beside.
std::string copy_of_record(const std::string &record) {
  return spool_prefix(spool_kind::copy) + record.substr(strlen(spool_prefix(spool_kind::record)));
}

int list_directory(const std::string &dir, listing *found) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return -1;
  std::vector<std::string> records;
  while (const dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (spool_name_is(name.c_str(), spool_kind::copy))
      found->copies.push_back(name);
    else if (spool_name_is(name.c_str(), spool_kind::record))
      records.push_back(name);
    else if (starts_with(name, spool_kind::copy) ||
             (starts_with(name, spool_kind::record) && name.size() > 4 &&
              name.compare(name.size() - 4, 4, ".new") != 0))
      found->strange.push_back(name);
  }
  closedir(d);
  std::sort(found->copies.begin(), found->copies.end());
  std::sort(found->strange.begin(), found->strange.end());
  std::sort(records.begin(), records.end());
  for (const std::string &r : records)
    if (!std::binary_search(found->copies.begin(), found->copies.end(), copy_of_record(r)))
      found->records.push_back(r);
  return 0;
}

// The work of one run.
struct requeue_run {
  clog_info *log;
  const options *opts;
  run_config *config;
  xml_node *root;
  std::string dir;
  std::map<std::string, legacy_mark> marks;
  http_poster *poster = nullptr;
  bool bound = false;  // binding was tried
  int status = TORVANE_EX_OK;
  int delivered = 0, failed = 0;
};

// Copies the checked file `from` into a new stored copy of our own, so that
// every later read of the post (the parse, the raw upload, the digest) sees
// what was checked, whatever the name points at meanwhile. The new path, or
// "" (logged) when it could not be made whole.
std::string private_copy(requeue_run &run, int from) {
  cfile *copy = spool_file_new(run.config->tmp, spool_kind::copy);
  if (copy == nullptr) {
    clog(run.log, CLOG_ERROR, "REQUEUE: Could not make a copy to post in %s: %s", run.dir.c_str(),
         strerror(errno));
    return "";
  }
  std::string path = copy->path;
  const int to = copy->fd;
  static char buffer[1 << 20];
  bool ok = lseek(from, 0, SEEK_SET) == 0;
  while (ok && g_cfile_stop == 0) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  if (g_cfile_stop != 0) ok = false;
  const int error = errno;
  cfile_destroy(&copy);
  if (ok) return path;
  unlink(path.c_str());
  clog(run.log, CLOG_ERROR, "REQUEUE: Could not copy the email to %s to post it: %s", path.c_str(),
       g_cfile_stop != 0 ? "stopped" : strerror(error));
  return "";
}

// The HTTP library, bound the first time a copy is to be posted.
bool library_ready(requeue_run &run) {
  if (!run.bound) {
    run.bound = true;
    if (http_library_bind(run.log, run.config) == 0) run.poster = http_poster_new(run.log);
  }
  return run.poster != nullptr;
}

// Posts the checked copy `name` (open as `fd`) with what `record` says;
// removes it and its record when delivered, else counts the attempt.
void post_copy(requeue_run &run, const std::string &name, int fd, const struct stat &info,
               const spool_record &record) {
  const std::string original = run.dir + name;
  if (!library_ready(run)) {
    say("failed:", name, "no HTTP library; left in place");
    run.status = TORVANE_EX_SOFTWARE;
    ++run.failed;
    return;
  }
  const std::string posted = private_copy(run, fd);
  if (posted.empty()) {
    say("failed:", name, "could not copy it to post it; left in place");
    run.status = std::max(run.status, kSomeLeft);
    ++run.failed;
    return;
  }
  clog(run.log, CLOG_DEBUG, "REQUEUE: Posting %s from the copy %s", original.c_str(),
       posted.c_str());
  message_mark_line line;
  message_mark_begin(&line.mark, original.c_str());
  line.mark.size = static_cast<int64_t>(info.st_size);
  const message_origin origin{record.has_sender ? record.sender.c_str() : nullptr,
                              record.has_recipient ? record.recipient.c_str() : nullptr, nullptr};
  const delivery_outcome outcome = deliver_message(run.log, run.config, run.root, run.poster,
                                                   posted.c_str(), &line.mark, &origin);
  unlink(posted.c_str());  // gone already when delivered (or with superclean)
  if (outcome.status == TORVANE_EX_OK) {
    // Delivered: this copy is of no further use, and nor is its record.
    // The name is removed only while it still is the file that was posted.
    struct stat now;
    const bool same = lstat(original.c_str(), &now) == 0 && now.st_dev == info.st_dev &&
                      now.st_ino == info.st_ino;
    const bool removed = same && (unlink(original.c_str()) == 0 || errno == ENOENT);
    if (!removed)
      clog(run.log, CLOG_ERROR, "REQUEUE: Could not remove the delivered copy %s: %s",
           original.c_str(), same ? strerror(errno) : "the name is another file now");
    spool_record_remove(run.log, original.c_str());
    message_mark_write(run.log, &line.mark, "removed");
    metrics_message(metrics_result::delivered);
    say("delivered:", name, removed ? "removed" : "could not remove it: see the log");
    ++run.delivered;
    return;
  }
  const bool counted = spool_record_keep(run.log, original.c_str(), record) == 0;
  message_mark_write(run.log, &line.mark, "kept");
  metrics_message(metrics_result::kept);
  say("failed:", name,
      counted ? "not delivered; left in place"
              : "not delivered; left in place, its record not updated");
  run.status = std::max(run.status, kSomeLeft);
  ++run.failed;
}

std::string when_text(int64_t when) {
  char text[32] = "?";
  const time_t t = static_cast<time_t>(when);
  struct tm local;
  if (localtime_r(&t, &local) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// One stored copy: taken, posted, or left alone with a line saying why.
void handle_copy(requeue_run &run, const std::string &name) {
  const std::string path = run.dir + name;
  int fd = -1;
  struct stat info;
  if (const char *problem = stored_copy_open(path.c_str(), &fd, &info)) {
    say("refused:", name, std::string(problem) + "; left alone");
    run.status = std::max(run.status, kSomeLeft);
    return;
  }
  torvane::scope_exit close_copy([fd] { close(fd); });
  spool_record record;
  const int found = spool_record_read(run.log, path.c_str(), &record);
  if (found < 0) {
    say("refused:", name, "its kept record cannot be used (see the log); left alone");
    run.status = std::max(run.status, kSomeLeft);
    return;
  }
  std::string what;
  if (found == 1) {
    what = record.origin + ", kept since " + when_text(record.first_kept) + ", " +
           std::to_string(record.attempts) + " attempts";
  } else {
    // No record: kept only if an older version's MARK line says so, and that
    // line is not older than the copy (a name used again since then).
    auto mark = run.marks.find(name);
    const bool kept = mark != run.marks.end() &&
                      (mark->second.ending == "exit 70" || mark->second.ending == "kept") &&
                      info.st_mtime <= mark->second.when + 1;
    if (!kept) {
      say("incomplete:", name,
          mark == run.marks.end()
              ? "no kept record: its run was cut off or is still going; left alone"
              : "no kept record, and its last MARK line does not say kept; left alone");
      run.status = std::max(run.status, kSomeLeft);
      return;
    }
    record.origin = "pipe";
    what = "kept as its MARK line of " + when_text(mark->second.when) + " says";
  }
  if (run.opts->dry_run) {
    say("kept:", name, "would be re-imported: " + what);
    return;
  }
  post_copy(run, name, fd, info, record);
}

// A record whose copy is gone (removed by hand, or a run ended between
// removing a delivered copy and its record) stands for nothing.
void handle_orphan(requeue_run &run, const std::string &name) {
  if (run.opts->dry_run) {
    say("orphan:", name, "a kept record without its copy; would be removed");
    return;
  }
  const std::string copy = run.dir + copy_of_record(name);
  const bool removed = spool_record_remove(run.log, copy.c_str()) == 0;
  say("orphan:", name, removed ? "a kept record without its copy; removed" : "could not remove it");
}

int requeue(requeue_run &run) {
  listing found;
  if (list_directory(run.dir, &found) != 0) {
    fprintf(stderr, "torvane-requeue: cannot list %s: %s\n", run.dir.c_str(), strerror(errno));
    return TORVANE_EX_SOFTWARE;
  }
  for (const std::string &name : found.strange) {
    say("unknown:", name, "not a name torvane makes; left alone");
    run.status = std::max(run.status, kSomeLeft);
  }
  size_t done = 0;
  for (const std::string &name : found.copies) {
    if (g_finish != 0) break;
    handle_copy(run, name);
    ++done;
  }
  for (const std::string &name : found.records)
    if (g_finish == 0) handle_orphan(run, name);
  if (g_finish != 0) {
    const size_t left = found.copies.size() - done;
    clog(run.log, CLOG_WARN, "REQUEUE: Stopped by a signal; %zu stored copies not looked at", left);
    printf("stopped:    by a signal; %zu stored copies not looked at\n", left);
    run.status = std::max(run.status, kSomeLeft);
  }
  clog(run.log, CLOG_MARK, "REQUEUE: %d delivered, %d not delivered", run.delivered, run.failed);
  return run.status;
}

}  // namespace

int main(int argc, char **argv) {
  if (cfile_std_reserve() != 0) {
    perror("torvane-requeue: /dev/null");
    return TORVANE_EX_SOFTWARE;
  }
  options opts;
  bool done = false;
  if (const int status = parse_command_line(argc, argv, &opts, &done); done) return status;

  clog_owner log(open_log(opts.log, opts.level));
  if (log == nullptr) {
    clog_stderr(CLOG_FATAL, "Out of memory: no log could be opened, stopping");
    return TORVANE_EX_SOFTWARE;
  }
  clog(log.get(), CLOG_MARK, "torvane-requeue %s Starting%s", TORVANE_VERSION,
       opts.dry_run ? " (listing only)" : "");
  cxml_root_owner doc(cxml_root_new(log.get()));
  if (doc == nullptr || cxml_read_file(log.get(), doc.get(), opts.config) == 0) {
    clog(log.get(), CLOG_FATAL, "XML: XML Config file error, shutting down.");
    fprintf(stderr, "torvane-requeue: cannot read the configuration %s (see the log)\n",
            opts.config);
    return TORVANE_EX_SOFTWARE;
  }
  run_config config{};
  torvane::scope_exit release_settings([&config] { config_release(&config); });
  if (config_read(log.get(), doc->root, &config) != 0) return TORVANE_EX_SOFTWARE;
  config.log_level = clog_getlevel(opts.level);
  clog_setmode(log.get(), config.log_mode);

  requeue_run run{log.get(), &opts, &config, doc->root, {}, {}};
  run.dir = spool_path(config.tmp, "");
  if (cxml_node_get(log.get(), doc->root, "configuration", "pop3",
                    static_cast<const char *>(nullptr)) != nullptr)
    clog(log.get(), CLOG_DEBUG,
         "REQUEUE: The configuration has pop3 entries; they are not polled, the copies are "
         "posted as in pipe mode");

  // New copies are made in tmp_dir: as another user than its owner they
  // could not be read by torvane later.
  struct stat dir_info;
  if (stat(run.dir.empty() ? "." : run.dir.c_str(), &dir_info) != 0) {
    fprintf(stderr, "torvane-requeue: no temporary directory %s: %s\n", run.dir.c_str(),
            strerror(errno));
    return TORVANE_EX_SOFTWARE;
  }
  if (!opts.dry_run && dir_info.st_uid != geteuid()) {
    // runuser is in util-linux, on every Debian system; sudo may be missing.
    const struct passwd *owner = getpwuid(dir_info.st_uid);
    if (owner != nullptr)
      fprintf(stderr,
              "torvane-requeue: run it as the owner of %s, e.g. with runuser -u %s -- "
              "torvane-requeue ...\n",
              run.dir.c_str(), owner->pw_name);
    else
      fprintf(stderr, "torvane-requeue: run it as the owner of %s (uid %u)\n", run.dir.c_str(),
              static_cast<unsigned>(dir_info.st_uid));
    return TORVANE_EX_USAGE;
  }
  // A directory others can write could hand it any file as a kept copy.
  if (!opts.dry_run && spool_check(log.get(), config.tmp) != 0) {
    fprintf(stderr, "torvane-requeue: the temporary directory is not safe to use (see the log)\n");
    return TORVANE_EX_SOFTWARE;
  }
  for (const std::string &old : opts.old_logs) {
    if (legacy_marks_read(log.get(), old.c_str(), &run.marks) != 0) {
      fprintf(stderr, "torvane-requeue: cannot read the log %s to its end (see the log)\n",
              old.c_str());
      return TORVANE_EX_SOFTWARE;
    }
  }

  int lock_fd = -1;
  if (!opts.dry_run) {
    if (spool_lock_take(log.get(), config.tmp, &lock_fd) != 0) return TORVANE_EX_SOFTWARE;
    if (lock_fd < 0) {
      fprintf(stderr,
              "torvane-requeue: another collection run or re-import holds the lock of %s; "
              "try again later\n",
              run.dir.c_str());
      return kLockHeld;
    }
  }
  torvane::scope_exit unlock([lock_fd] {
    if (lock_fd >= 0) close(lock_fd);
  });
  install_signals();
  const int status = requeue(run);
  const bool no_library = run.bound && run.poster == nullptr;
  http_poster_destroy(&run.poster);
  if (no_library) clog(log.get(), CLOG_ERROR, "REQUEUE: No HTTP library");
  if (!opts.dry_run) (void)metrics_write(log.get(), &config, "requeue", status);
  clog(log.get(), CLOG_MARK, "Shutting Down");
  return status;
}
