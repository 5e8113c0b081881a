// run_signals - SIGTERM, SIGINT and SIGHUP stop the run cleanly
//
// A mail transfer agent's time limit or an operator's stop must not leave
// part files behind or a stored copy that looks like a kept message. The
// handler only records the signal in g_cfile_stop; the copy and parse loops
// (through cfile_read) and the transfer (through the library's progress
// callback) look at it and end, and the run then cleans up and says so.
// Interrupted system calls are not restarted, so a blocking read returns.
#include <csignal>
#include <cstring>

#include "driver/driver.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

constexpr struct {
  int number;
  const char *name;
} kStopSignals[] = {
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
#ifndef _WIN32
    {SIGHUP, "SIGHUP"},
#endif
};

extern "C" void record_stop(int number) {
  if (g_cfile_stop == 0) g_cfile_stop = number;
#ifdef _WIN32
  signal(number, record_stop);  // the handler is reset on every delivery there
#endif
}

}  // namespace

int run_signals_install(clog_info *log) {
  for (const auto &stop : kStopSignals) {
#ifdef _WIN32
    if (signal(stop.number, record_stop) == SIG_ERR) {
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = record_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking read must return
    if (sigaction(stop.number, &action, nullptr) != 0) {
#endif
      clog_perror(log, CLOG_ERROR, "run_signals_install()::sigaction()");
      return -1;
    }
  }
  return 0;
}

const char *run_signal_name() {
  const int number = g_cfile_stop;
  if (number == 0) return nullptr;
  for (const auto &stop : kStopSignals)
    if (stop.number == number) return stop.name;
  return "a signal";
}
