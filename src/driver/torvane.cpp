// torvane - feed incoming e-mail to a web application's parser script
//
// One process is one run: command line, log, configuration, intake (one
// message from standard input, or every message of the configured POP3
// mailboxes), binding of the HTTP library, one delivery per stored message,
// shut-down. Each phase logs its own lines; main only sequences them and
// picks the exit status, which is that of the last message handled.
//
//   torvane xml_config_file log_level log.txt
//   torvane --help | --version

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#else
#include <io.h>
#endif

#include "driver/config_check.h"
#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/http_poster.h"
#include "driver/imap.h"
#include "driver/lmtp.h"
#include "driver/metrics.h"
#include "net/clmtp.h"
#include "net/csocket.h"
#include "spool/spool.h"
#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

void usage(const char *program) {
  fprintf(stderr, "CMDLINE: Usage: %.80s xml_config_file log_level log.txt \n", program);
}

void help(const char *program) {
  printf(
      "Usage: %.80s xml_config_file log_level log.txt\n"
      "       %.80s --check [--connect] xml_config_file [log.txt]\n"
      "Feeds e-mail to the parser scripts named in the configuration: one\n"
      "message from standard input (pipe mode, for a mail transfer agent), or\n"
      "the messages of every POP3 and IMAP mailbox the configuration names\n"
      "(collection, for a scheduler; IMAP folders with idle 1 are watched\n"
      "until stopped), or, with global/lmtp set, the messages of an LMTP\n"
      "service the mail transfer agent delivers to (until stopped).\n"
      "  xml_config_file  the configuration file (see torvane.xml(5))\n"
      "  log_level        fatal, error, warn, debug or trace (the first letter\n"
      "                   counts; any other word logs only the MARK lines)\n"
      "  log.txt          the log file, appended to; created readable by its\n"
      "                   owner only\n"
      "Exit status: 0 delivered (or nothing to deliver), 64 wrong command line,\n"
      "70 failure (a stored message that was not delivered stays in the\n"
      "temporary directory), 75 a pipe-mode failure that may pass on a later\n"
      "try, when the tempfail setting asks for it.\n"
      "--check (or -t) reads the configuration as a run would and prints one\n"
      "line for every problem (unknown names, values that cannot be used, the\n"
      "temporary directory, the log folder, the HTTP library, CA files,\n"
      "mailboxes without TLS); with --connect it also logs in to every\n"
      "mailbox (no message touched) and sends a test post (field test=1, no\n"
      "message) to every parser URL. It ends with 0 when nothing is wrong,\n"
      "78 otherwise.\n"
      "--help shows this text, --version the version.\n",
      program, program);
}

// Opens the log; when the file cannot be opened (clog_open has said why
// on standard error) the lines go to standard error at the same level. Null
// when not even the handle could be made.
clog_info *open_log(const char *path, const char *level_word) {
  int level = clog_getlevel(level_word);
  clog_info *log = clog_open(path, level, nullptr, 0);
  if (log == nullptr) return nullptr;
  if (log->log_file == nullptr) {
    clog_setcallback(log, clog_stderr);
    clog_setcallbacklevel(log, level);
    clog(log, CLOG_ERROR, "Could not log to file, logging to stderr!");
  }
  return log;
}

// Loads the configuration document; null (logged) when it cannot be read.
xml_data *load_config(clog_info *log, const char *path) {
  config_audit audit;
  return config_load(log, path, &audit);
}

void close_descriptor(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

// The bound and started HTTP library; released when the run ends.
struct http_library {
  http_poster *poster = nullptr;
  http_library(clog_info *log, const run_config *config) {
    if (http_library_bind(log, config) == 0) poster = http_poster_new(log);
  }
  explicit http_library(http_poster *bound) : poster(bound) {}
  http_library(const http_library &) = delete;
  http_library &operator=(const http_library &) = delete;
  ~http_library() { http_poster_destroy(&poster); }
};

// Without the HTTP library nothing was posted; said once it is sure that
// the stored copies stay.
void log_copies_stay(clog_info *log) {
  clog(log, CLOG_FATAL, "DL: The email has been fixed in the temp directory.");
  clog(log, CLOG_FATAL, "DL: Please fix the error and try to re-import the email via piping.");
}

void log_stop(clog_info *log, bool delivered = false) {
  const char *name = run_signal_name();
  if (name == nullptr) return;
  if (delivered)
    clog(log, CLOG_WARN, "Stopped by %s once the email was delivered", name);
  else
    clog(log, CLOG_FATAL, "Stopped by %s: the run ends without finishing its work", name);
}

// The pipe run's exit status for a message that was not delivered: with
// tempfail on, a failure that may pass ends with 75 and the mail transfer
// agent keeps the message and brings it again, so the stored copy goes.
int pipe_failure_status(clog_info *log, const run_config *config, bool may_pass,
                        const char *stored_path) {
  if (config->tempfail == 0 || !may_pass) return TORVANE_EX_SOFTWARE;
  if (stored_path == nullptr) return TORVANE_EX_TEMPFAIL;
  if (cfile_unlink(stored_path) == 0)
    clog(log, CLOG_WARN,
         "DL: Removed the stored copy %s: the mail transfer agent keeps the email and will "
         "bring it again",
         stored_path);
  else
    clog(log, CLOG_ERROR, "DL: Could not remove the stored copy %s (%s)", stored_path,
         strerror(errno));
  return TORVANE_EX_TEMPFAIL;
}

// Records the pipe run's copy as kept, with the envelope the mail transfer
// agent gave (a re-import posts the same one).
int record_kept(clog_info *log, const char *path) {
  spool_record record;
  record.origin = "pipe";
  if (const char *sender = getenv("SENDER")) {
    record.has_sender = true;
    record.sender = sender;
  }
  if (const char *recipient = getenv("RECIPIENT")) {
    record.has_recipient = true;
    record.recipient = recipient;
  }
  return spool_record_keep(log, path, record);
}

// Pipe mode: store standard input, post it, and say what became of it.
int pipe_run(clog_info *log, const run_config *config, xml_node *root) {
  clog(log, CLOG_MARK, "Parser is in PIPE mode, waiting for input");
  // The HTTP library is bound on a thread of its own while the message is
  // stored; its lines are logged where the binding would have logged them.
  http_ahead *library_ahead = http_ahead_start(config);
  torvane::scope_exit end_library([&library_ahead] { http_ahead_destroy(&library_ahead); });
  stale_copies_sweep(log, config);
  message_mark_line line;
  char ending[32];
  save_failure why = save_failure::none;
  // The stored copy's SHA-256 is taken as it is written, when a post needs it.
  cdigest_owner digest(message_digest_wanted(log, config, root) ? cdigest_new() : nullptr);
  // The message is parsed while it is stored; the parse is waited for and
  // its part files removed (if nothing took its document) on every way out.
  parse_ahead *ahead = nullptr;
  torvane::scope_exit end_parse([&ahead] { parse_ahead_destroy(&ahead); });
  cfile_owner file(save_input(log, config->tmp, &why, digest.get(), config, &ahead));
  if (file == nullptr) {
    if (why != save_failure::no_input) metrics_message(metrics_result::returned);
    message_mark_begin(&line.mark, nullptr);
    int status = pipe_failure_status(log, config, why == save_failure::not_stored, nullptr);
    log_stop(log);
    snprintf(ending, sizeof ending, "exit %d", status);
    message_mark_write(log, &line.mark, ending);
    message_mark_reason(&line.mark, why == save_failure::no_input
                                        ? "no message on standard input"
                                        : "the message could not be stored in the temporary "
                                          "directory");
    (void)message_mark_reason_print(&line.mark, status, stdout);
    return status;
  }
  torvane::owned<char, free> path(strdup(file->path));
  if (path == nullptr) {
    clog(log, CLOG_FATAL, "Out of memory, the email stays in %s", file->path);
    (void)cfile_sync_path(file->path);  // now the only copy
    message_mark_reason(&line.mark, "out of memory");
    (void)message_mark_reason_print(&line.mark, TORVANE_EX_SOFTWARE, stdout);
    return TORVANE_EX_SOFTWARE;
  }
  file.reset();
  message_mark_begin(&line.mark, path.get());
  char sha256_hex[CDIGEST_SHA256_HEX_SIZE];
  unsigned char sha256[CDIGEST_SHA256_SIZE];
  const bool digested = digest != nullptr && cdigest_final(digest.get(), sha256) == 0;
  if (digested) cdigest_hex(sha256, sizeof sha256, sha256_hex);
  // The envelope as the mail transfer agent's pipe sets it (Postfix's local
  // and pipe deliveries, Exim's pipe transport).
  const bool envelope = config->envelope != 0;
  const message_origin origin{envelope ? getenv("SENDER") : nullptr,
                              envelope ? getenv("RECIPIENT") : nullptr,
                              digested ? sha256_hex : nullptr};

  delivery_outcome outcome{TORVANE_EX_SOFTWARE, true, false};
  bool bound = false;
  {
    http_library library(http_ahead_take(log, config, &library_ahead));
    bound = library.poster != nullptr;
    if (library.poster != nullptr)
      outcome = deliver_message(log, config, root, library.poster, path.get(), &line.mark, &origin,
                                ahead);
    else
      message_mark_skip_all(log, &line.mark, root, "no HTTP library");
  }
  int status = outcome.status;
  bool kept = false;
  // A copy that stays is then the only one: it must be on disk for good
  // before the mail transfer agent hears the status. When that fails, with
  // tempfail on the agent keeps the message instead.
  if (status != TORVANE_EX_OK) {
    bool may_pass = outcome.may_pass;
    const bool stays = !outcome.stored_removed && !(config->tempfail != 0 && may_pass);
    // The kept record, too: without it the copy would pass for one left by
    // a killed run.
    if (stays && (keep_stored(log, path.get()) != 0 || record_kept(log, path.get()) != 0))
      may_pass = true;
    status =
        pipe_failure_status(log, config, may_pass, outcome.stored_removed ? nullptr : path.get());
    if (stays && status == TORVANE_EX_TEMPFAIL) (void)spool_record_remove(log, path.get());
    if (!bound && stays && status != TORVANE_EX_TEMPFAIL) log_copies_stay(log);
    kept = stays && status != TORVANE_EX_TEMPFAIL;
  }
  metrics_message(status == TORVANE_EX_OK ? metrics_result::delivered
                  : kept                  ? metrics_result::kept
                                          : metrics_result::returned);
  log_stop(log, status == TORVANE_EX_OK);
  snprintf(ending, sizeof ending, "exit %d", status);
  message_mark_write(log, &line.mark, ending);
  if (status != TORVANE_EX_OK) (void)message_mark_reason_print(&line.mark, status, stdout);
  return status;
}

// The kept record of a POP3 copy: its mailbox, which a re-import posts as
// the envelope recipient like the run did.
spool_record pop3_kept(const pop3_ledger *ledger, const char *path) {
  spool_record record;
  const char *mailbox = pop3_ledger_mailbox(ledger, path);
  record.origin = mailbox != nullptr ? std::string("pop3 ") + mailbox : "pop3";
  record.has_recipient = mailbox != nullptr;
  if (mailbox != nullptr) record.recipient = mailbox;
  return record;
}

// Keeps the stop signals (SIGTERM, SIGINT, SIGHUP) from this thread while
// `hold` and until release(), so that they reach the others.
class stop_signals_held {
 public:
  explicit stop_signals_held(bool hold) {
#ifndef _WIN32
    if (!hold) return;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    held_ = pthread_sigmask(SIG_BLOCK, &stops, &before_) == 0;
#else
    (void)hold;  // no such signals there
#endif
  }
  stop_signals_held(const stop_signals_held &) = delete;
  stop_signals_held &operator=(const stop_signals_held &) = delete;
  ~stop_signals_held() { release(); }
  void release() {
#ifndef _WIN32
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    held_ = false;
#endif
  }

 private:
#ifndef _WIN32
  sigset_t before_{};
  bool held_ = false;
#endif
};

// Collects every POP3 mailbox, then hands each stored message to the
// delivery; the status is that of the last one (0 for none). The messages
// are off their servers already or recorded as stored, so a failed one
// always stays stored (and later runs offer it again). A collection that
// failed (pop3_collect says when) ends with 70 whatever its deliveries did.
// The HTTP library is `shared` when given, else bound once the mailboxes
// are collected.
int pop3_poll(clog_info *log, const run_config *config, xml_node *root, linkedlist *pop3_list,
              const http_library *shared) {
  pop3_ledger_owner ledger(pop3_ledger_new());
  if (ledger == nullptr) {
    clog(log, CLOG_FATAL, "Out of memory, shutting down.");
    pop3_sessions_destroy(log, &pop3_list);
    return TORVANE_EX_SOFTWARE;
  }
  // The mailboxes are collected on a thread of their own while the messages
  // they hand over are posted here; without a thread, all are collected
  // first.
  std::atomic<bool> collect_failed{false};
  std::atomic<bool> collected{false};
  auto collect = [&collect_failed, &collected, log, pop3_list, config, &ledger] {
    csocket_thread_sigpipe();  // the thread only collects
    if (pop3_collect(log, pop3_list, config, ledger.get()) != 0) collect_failed = true;
    collected = true;
  };
  std::thread collector;
  try {
    collector = std::thread(collect);
  } catch (const std::system_error &) {
    collect();
  }
  torvane::scope_exit join([&collector] {
    if (collector.joinable()) collector.join();
  });
  // The delivered copies are freed off the posting thread.
  removals_deferred_begin();
  torvane::scope_exit freed([] { removals_deferred_end(); });
  // While the collection runs, a stop signal must reach its thread, whose
  // wait for the server it ends at once; the posts here see the stop flag
  // all the same.
  stop_signals_held held(collector.joinable());

  int status = TORVANE_EX_OK;
  {
    // The library is bound once the first message is stored (or the
    // collection ended without one).
    std::optional<http_library> own;
    http_poster *poster = shared != nullptr ? shared->poster : nullptr;
    bool bound = false;
    auto bind = [&](bool for_message) {
      if (bound) return;
      bound = true;
      if (shared == nullptr) {
        own.emplace(log, config);
        poster = own->poster;
      }
      if (poster != nullptr) return;
      status = TORVANE_EX_SOFTWARE;
      if (for_message) log_copies_stay(log);
    };
    std::string taken;
    while (pop3_ledger_next(ledger.get(), &taken)) {
      if (collected) held.release();
      bind(true);
      const char *path = taken.c_str();
      collected_post(log, config, root, poster, path, pop3_ledger_mailbox(ledger.get(), path),
                     [&](const delivery_outcome &outcome) {
                       if (poster != nullptr) {
                         status = outcome.status;
                         pop3_ledger_delivered(log, ledger.get(), path, outcome.status);
                       }
                       const bool removed = poster != nullptr && outcome.stored_removed;
                       if (removed)
                         (void)spool_record_remove(log, path);
                       else
                         (void)spool_record_keep(log, path, pop3_kept(ledger.get(), path));
                       return removed;
                     });
    }
    bind(false);
  }
  if (collector.joinable()) collector.join();
  held.release();
  bool left_behind = collect_failed;
  if (pop3_ledger_write(log, ledger.get()) != 0) left_behind = true;
  if (left_behind) status = TORVANE_EX_SOFTWARE;
  return status;
}

// Collects every imap entry once in a session of its own. False when a
// folder could not be collected or a message was not delivered.
bool imap_poll(clog_info *log, const run_config *config, xml_node *root,
               const std::vector<imap_entry> &entries, http_poster *poster, bool idle_ones) {
  bool good = true;
  for (const imap_entry &entry : entries) {
    if (entry.idle != idle_ones || run_end_asked()) continue;
    imap_box box;
    imap_box_start(&box, &entry, config);
    if (imap_box_open(log, &box, false) != 0 || imap_box_collect(log, &box, root, poster) != 0)
      good = false;
    bool whole = good;
    if (imap_box_close(log, &box) != 0 || box.not_delivered > 0) good = false;
    metrics_mailbox_done(box.mailbox, whole && good);
  }
  return good;
}

// The POP3 entries and the imap entries without idle, once.
int poll_all(clog_info *log, const run_config *config, xml_node *root,
             const std::vector<imap_entry> &entries, const http_library &library) {
  int status = TORVANE_EX_OK;
  if (linkedlist *pop3_list = pop3_sessions_read(log, root, config))
    status = pop3_poll(log, config, root, pop3_list, &library);
  if (!imap_poll(log, config, root, entries, library.poster, false)) status = TORVANE_EX_SOFTWARE;
  return status;
}

// The settings of one reading of the configuration file.
struct loaded_config {
  xml_data *doc = nullptr;
  run_config config{};
  std::vector<imap_entry> entries;
  loaded_config() = default;
  loaded_config(const loaded_config &) = delete;
  loaded_config &operator=(const loaded_config &) = delete;
  ~loaded_config() {
    config_release(&config);
    cxml_root_destroy(nullptr, &doc);
  }
};

// Reads the configuration file again for the long-running mode. False
// (logged ERROR) when it cannot be used: then the one in force stays.
bool reload_config(clog_info *log, const char *path, const run_config &now, loaded_config *next) {
  next->doc = load_config(log, path);
  if (next->doc == nullptr || config_read(log, next->doc->root, &next->config) != 0) {
    clog(log, CLOG_ERROR, "XML: the configuration file cannot be read: the one in force stays");
    return false;
  }
  next->config.log_level = now.log_level;
  if (spool_path(next->config.tmp, "") != spool_path(now.tmp, "")) {
    clog(log, CLOG_ERROR,
         "XML: tmp_dir cannot change while the run goes on: the configuration in force stays");
    return false;
  }
  imap_entries_read(log, next->doc->root, &next->config, &next->entries);
  return true;
}

// The long-running mode: every idling folder on a thread of its own, the
// other entries polled every poll_interval seconds, until SIGTERM or SIGINT
// (status 0 once every folder ended its session and wrote its state);
// SIGHUP opens the log file again (logrotate renamed it), reads the
// configuration file again and starts over with it.
int long_run(clog_info *log, const char *config_path, const char *log_path, loaded_config *first) {
  run_signals_long_running(log);
  http_library library(log, &first->config);
  if (library.poster == nullptr) {
    clog(log, CLOG_FATAL, "cURL: no HTTP library: the long-running mode cannot start");
    return TORVANE_EX_SOFTWARE;
  }
  // The LMTP listener outlives every reading of the configuration, so a
  // SIGHUP refuses no connection.
  const std::string lmtp_address = first->config.lmtp != nullptr ? first->config.lmtp->buffer : "";
  const csocket_fd listener =
      lmtp_address.empty() ? static_cast<csocket_fd>(-1) : lmtp_listen(log, &first->config);
  if (!lmtp_address.empty() && listener == static_cast<csocket_fd>(-1)) return TORVANE_EX_SOFTWARE;
  torvane::scope_exit unlisten([&] { clmtp_unlisten(listener, lmtp_address.c_str()); });
  std::unique_ptr<loaded_config> reread;  // the configuration read again, once there is one
  loaded_config *current = first;
  while (true) {
    const run_config *config = &current->config;
    xml_node *root = current->doc->root;
    std::atomic<bool> stop{false};
    std::vector<imap_box> boxes;
    for (const imap_entry &entry : current->entries)
      if (entry.idle) {
        boxes.emplace_back();
        imap_box_start(&boxes.back(), &entry, config);
      }
    clog(log, CLOG_MARK, "Long-running: %zu folders idle, the others are polled every %d seconds",
         boxes.size(), config->poll_interval);
    std::vector<std::thread> threads;
    for (imap_box &box : boxes)
      threads.emplace_back(imap_box_idle, log, &box, root, library.poster, &stop);
    lmtp_service_owner service;
    if (listener != static_cast<csocket_fd>(-1)) {
      const char *now = config->lmtp != nullptr ? config->lmtp->buffer : "";
      if (lmtp_address != now)
        clog(log, CLOG_WARN, "XML: lmtp cannot change while the run goes on: it stays %s",
             lmtp_address.c_str());
      service.reset(lmtp_service_start(log, config, root, listener));
      if (service == nullptr) {
        stop = true;
        for (std::thread &thread : threads) thread.join();
        return TORVANE_EX_SOFTWARE;
      }
    }
    time_t next_poll = 0;
    bool reload = false;
    while (!run_end_asked() && !(reload = run_reload_take())) {
      if (time(nullptr) >= next_poll) {
        (void)poll_all(log, config, root, current->entries, library);
        (void)metrics_write(log, config, "poll", TORVANE_EX_OK);
        next_poll = time(nullptr) + config->poll_interval;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    service.reset();  // every LMTP worker ends before the folders do
    for (std::thread &thread : threads) thread.join();
    if (!reload) break;
    // No thread logs now: every folder has ended.
    if (clog_reopen(log, log_path, config->log_level) != 0)
      clog(log, CLOG_ERROR, "SIGHUP: could not open the log file %s again; it stays as it was",
           log_path);
    clog(log, CLOG_MARK, "SIGHUP: reading the configuration file again");
    auto next = std::make_unique<loaded_config>();
    if (reload_config(log, config_path, *config, next.get())) {
      clog_setmode(log, next->config.log_mode);
      current = next.get();
      reread = std::move(next);  // every folder of the one before has ended
    }
  }
  if (const char *name = run_signal_name()) {
    clog(log, CLOG_FATAL, "Stopped by %s: the run ends without finishing its work", name);
    return TORVANE_EX_SOFTWARE;
  }
  clog(log, CLOG_MARK, "Long-running: asked to end, every folder logged out");
  return TORVANE_EX_OK;
}

// A collection run (pop3 or imap entries): one at a time per temporary
// directory: a run that finds the lock held ends at once with 0. Its
// status is that of the last POP3 message (0 for none), or 70 when a
// mailbox or folder could not be collected, or an IMAP message was not
// delivered. With an idling imap entry the run is the long-running mode.
int collection_run(clog_info *log, const char *config_path, const char *log_path,
                   loaded_config *loaded, linkedlist *pop3_list) {
  const run_config *config = &loaded->config;
  xml_node *root = loaded->doc->root;
  if (pop3_list != nullptr) clog(log, CLOG_MARK, "Parser is in POP3 mode.");
  if (pop3_list == nullptr || !loaded->entries.empty())
    clog(log, CLOG_MARK, "Parser is in IMAP mode.");
  const bool idle = std::any_of(loaded->entries.begin(), loaded->entries.end(),
                                [](const imap_entry &e) { return e.idle; });
  int lock_fd = -1;
  const int locked = spool_lock_take(log, config->tmp, &lock_fd);
  if (locked != 0 || lock_fd < 0) {
    pop3_sessions_destroy(log, &pop3_list);
    return locked != 0 ? TORVANE_EX_SOFTWARE : TORVANE_EX_OK;
  }
  torvane::scope_exit unlock([lock_fd] { close_descriptor(lock_fd); });
  if (idle || config->lmtp != nullptr) {
    pop3_sessions_destroy(log, &pop3_list);  // read again at every poll
    return long_run(log, config_path, log_path, loaded);
  }
  if (loaded->entries.empty() && pop3_list != nullptr) {
    // The HTTP library is bound once the mailboxes are collected.
    const int status = pop3_poll(log, config, root, pop3_list, nullptr);
    log_stop(log);
    return status;
  }
  http_library library(log, config);
  int status =
      pop3_list != nullptr ? pop3_poll(log, config, root, pop3_list, &library) : TORVANE_EX_OK;
  if (!imap_poll(log, config, root, loaded->entries, library.poster, false) ||
      library.poster == nullptr)
    status = TORVANE_EX_SOFTWARE;
  log_stop(log);
  return status;
}

// A temporary directory that others could tamper with is not used at all
// (spool_check said why): in pipe mode the message is not taken, and
// with tempfail on the mail transfer agent keeps it until the directory is
// mended; in POP3 mode nothing is collected.
int spool_refused(clog_info *log, const run_config *config, linkedlist *pop3_list,
                  bool collecting) {
  clog(log, CLOG_FATAL, "The temporary directory is not safe to use: nothing is stored");
  if (pop3_list != nullptr || collecting) {
    pop3_sessions_destroy(log, &pop3_list);
    return TORVANE_EX_SOFTWARE;
  }
  message_mark_line line;
  message_mark_begin(&line.mark, nullptr);
  const int status = config->tempfail != 0 ? TORVANE_EX_TEMPFAIL : TORVANE_EX_SOFTWARE;
  char ending[32];
  snprintf(ending, sizeof ending, "exit %d", status);
  message_mark_write(log, &line.mark, ending);
  message_mark_reason(&line.mark, "the temporary directory is not safe to use");
  (void)message_mark_reason_print(&line.mark, status, stdout);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything opens a file: descriptors 0-2 stay the standard streams.
  if (cfile_std_reserve() != 0) {
    perror("torvane: /dev/null");
    return TORVANE_EX_SOFTWARE;
  }
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "torvane";
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    help(program);
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  if (argc >= 2 && (strcmp(argv[1], "--check") == 0 || strcmp(argv[1], "-t") == 0)) {
    const int status = config_check(argc, argv);
    return fflush(stdout) == 0 ? status : TORVANE_EX_SOFTWARE;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("torvane %s\nparser_version of the message document: 2.x build %s\n", TORVANE_VERSION,
           TORVANE_BUILD);
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  if (argc != 4) {
    usage(program);
    return TORVANE_EX_USAGE;
  }

  clog_info *log = open_log(argv[3], argv[2]);
  if (log == nullptr) {
    clog_stderr(CLOG_FATAL, "Out of memory: no log could be opened, stopping");
    return TORVANE_EX_SOFTWARE;
  }
  clog(log, CLOG_MARK, "Torvane v. %s Starting", TORVANE_VERSION);
  run_signals_install(log);
  clog(log, CLOG_DEBUG, "CMDLINE: Command line: %.80s %.80s %.80s", argv[0], argv[1], argv[2]);
  clog(log, CLOG_DEBUG, "CMDLINE: Command line arguments check passed");
  clog(log, CLOG_MARK, "Torvane Starting...");

  loaded_config loaded;
  config_audit audit;
  loaded.doc = config_load(log, argv[1], &audit);
  if (loaded.doc == nullptr) {
    clog(log, CLOG_FATAL, "XML: XML Config file error, shutting down.");
    // For a mail transfer agent's bounce: why, without the file's path.
    message_mark_line line;
    std::string why = "the configuration cannot be read: " +
                      (audit.failure.empty() ? std::string("see the log") : audit.failure);
    if (audit.failure_line != 0) why += " (line " + std::to_string(audit.failure_line) + ")";
    message_mark_reason(&line.mark, why.c_str());
    (void)message_mark_reason_print(&line.mark, TORVANE_EX_SOFTWARE, stdout);
    clog_destroy(&log);
    return TORVANE_EX_SOFTWARE;
  }

  // A document element other than `configuration` is as unusable as a file
  // that is not XML: config_read has logged its FATAL line, the run ends the
  // same way.
  run_config &config = loaded.config;
  config_audit_watch(&audit, loaded.doc->root);
  if (config_read(log, loaded.doc->root, &config) != 0) {
    config_audit_stop(&audit);
    message_mark_line line;
    message_mark_reason(&line.mark,
                        "the configuration cannot be used: its document element is "
                        "not configuration");
    (void)message_mark_reason_print(&line.mark, TORVANE_EX_SOFTWARE, stdout);
    clog_destroy(&log);
    return TORVANE_EX_SOFTWARE;
  }
  config.log_level = clog_getlevel(argv[2]);
  clog_setmode(log, config.log_mode);
  const bool spool_safe = spool_check(log, config.tmp) == 0;
  if (spool_safe) spool_parts_sweep(log, config.tmp);
  xml_node *root = loaded.doc->root;
  linkedlist *pop3_list = pop3_sessions_read(log, root, &config);
  const bool collecting = imap_entries_read(log, root, &config, &loaded.entries) > 0;
  cxml_node_iterate(nullptr, root);
  while (xml_node *key = cxml_node_next(nullptr, root, "key"))
    (void)delivery_entry_read(nullptr, key);
  config_audit_stop(&audit);
  config_audit_log(log, &audit, config_audit_findings(&audit, root));
  int status = TORVANE_EX_OK;
  if (!spool_safe)
    status = spool_refused(log, &config, pop3_list, collecting);
  else if (pop3_list != nullptr || collecting)
    status = collection_run(log, argv[1], argv[3], &loaded, pop3_list);
  else if (config.lmtp != nullptr)
    status = long_run(log, argv[1], argv[3], &loaded);
  else
    status = pipe_run(log, &config, root);
  const char *mode = pop3_list != nullptr || collecting ? "collect"
                     : config.lmtp != nullptr           ? "lmtp"
                                                        : "pipe";
  (void)metrics_write(log, &config, mode, status);

  clog(log, CLOG_MARK, "Shutting Down");
  clog_destroy(&log);
  return status;
}
