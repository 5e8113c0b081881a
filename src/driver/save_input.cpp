// save_input - store the message on standard input in a temporary file
//
// Pipe mode keeps every message in a seekable file before anything else can
// fail, so a message that cannot be delivered stays for a later re-import.
// A failure here leaves nothing to work on: it is logged with a block of
// FATAL lines and reported to main, which picks the exit status. A copy that
// could not store every byte (disk full, write error, a read error on
// standard input after some bytes had arrived, a stop signal) removes the
// partial file: a truncated message must neither be posted nor be kept as
// if it were whole. The system's reason for such a failure is logged as an
// ERROR line first; standard error alone would only reach the bounce the
// mail transfer agent sends.

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// Messages shorter than this are parsed after they are stored, on this
// thread; longer ones while they are stored (parse_ahead).
constexpr int64_t kParseAheadFrom = 512 << 10;

void no_temporary_file(clog_info *log, const char *mail_template, int reason) {
  clog(log, CLOG_FATAL, "**** BEGIN ERROR MESSAGE ****");
  clog(log, CLOG_FATAL, "We tried to make a temp file and failed.");
  clog(log, CLOG_FATAL, "The file template we used was: %s", mail_template);
  clog(log, CLOG_FATAL, "On the next line we will print the error message");
  clog(log, CLOG_FATAL, "that was given to us by the Operating System:");
  errno = reason;  // the lines above may have changed it
  clog_perror(log, CLOG_FATAL, "Reason:");
  clog(log, CLOG_FATAL, "****  END ERROR MESSAGE  ****");
}

void no_input(clog_info *log) {
  clog(log, CLOG_FATAL, "**** BEGIN ERROR MESSAGE ****");
  clog(log, CLOG_FATAL, "You are getting this error because the parser is in PIPing mode");
  clog(log, CLOG_FATAL, "and is being run from cron. If you want the parser in POP3 mode");
  clog(log, CLOG_FATAL, "remove the <!-- and --> lines from around the <pop3> section");
  clog(log, CLOG_FATAL, "in the config.xml file. Or it did not receive any input from");
  clog(log, CLOG_FATAL, "the console/pipe.");
  clog(log, CLOG_FATAL, "****  END ERROR MESSAGE  ****");
}

}  // namespace

cfile *save_input(clog_info *log, const spool *where, save_failure *why, cdigest *digest,
                  const run_config *config, parse_ahead **ahead) {
  *why = save_failure::not_stored;
  if (ahead != nullptr) *ahead = nullptr;
  if (where == nullptr) return nullptr;

#ifdef _WIN32
  // The runtime starts standard input in text mode, which would end the copy
  // silently at the first 0x1A byte and drop the CR of every CR LF.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  cfile *file = spool_file_new(where, spool_kind::copy);
  if (file == nullptr) {
    const int reason = errno;
    no_temporary_file(log, spool_template(where, spool_kind::copy).c_str(), reason);
    return nullptr;
  }

  // cfile_pipe converts bare LF to CR LF and returns the bytes written, or
  // -1 when a read or a write failed (it printed the reason then). The copy
  // is not synced: main does that only if the run ends with it kept.
  int64_t written = 0;
  if (ahead == nullptr) {
    written = cfile_pipe(&file, &PCFILE_STDIN, 1, digest);
  } else {
    // A message that ends within its first stretch is parsed once it is
    // stored: for it a second thread costs more than the overlap gains.
    // A longer one is parsed from here on as the copy grows, and the parse
    // ends with the copy; its writes go on on a thread of their own while
    // standard input is read.
    cfile_pipe_state copy{};
    copy.stop_after = kParseAheadFrom;
    written = cfile_pipe(&file, &PCFILE_STDIN, 1, digest, &copy);
    if (written >= 0 && !copy.ended) {
      *ahead = parse_ahead_start(config, &file);
      copy.stop_after = 0;
      const int64_t rest =
          spool_pipe(&file, &PCFILE_STDIN, digest, &copy, parse_ahead_growth(*ahead));
      written = rest < 0 ? -1 : written + rest;
      parse_ahead_stored(*ahead);
    }
  }
  if (written < 1) {
    const int reason = errno;
    if (written < 0 && run_signal_name() != nullptr)
      clog(log, CLOG_ERROR, "Intake stopped by %s; removed the partial copy %s (%lld bytes)",
           run_signal_name(), file->path, static_cast<long long>(file->offset));
    else if (written < 0)
      clog(log, CLOG_ERROR, "Could not store the email in %s: %s; removed the partial copy",
           file->path, strerror(reason));
    cfile_close(&file);
    cfile_unlink(file->path);
    cfile_destroy(&file);
    no_input(log);
    *why = written < 0 ? save_failure::not_stored : save_failure::no_input;
    return nullptr;
  }

  [[maybe_unused]] int64_t start = cfile_lseek(&file, 0, SEEK_SET);
  assert(start == 0 && "rewinding a freshly written file cannot fail");
  *why = save_failure::none;
  return file;
}
