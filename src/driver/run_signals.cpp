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

// The long-running mode's requests: to end once the work at hand is done
// (the first SIGTERM or SIGINT), and to read the configuration again.
volatile sig_atomic_t g_end_asked = 0;
volatile sig_atomic_t g_reload_asked = 0;

extern "C" void record_long_running(int number) {
#ifndef _WIN32
  if (number == SIGHUP) {
    g_reload_asked = 1;
    return;
  }
#endif
  if (g_end_asked == 0)
    g_end_asked = number;
  else if (g_cfile_stop == 0)
    g_cfile_stop = number;  // asked twice: stop as a plain run stops
#ifdef _WIN32
  signal(number, record_long_running);
#endif
}

int install(clog_info *log, void (*handler)(int)) {
  for (const auto &stop : kStopSignals) {
#ifdef _WIN32
    if (signal(stop.number, handler) == SIG_ERR) {
#else
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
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

}  // namespace

int run_signals_long_running(clog_info *log) { return install(log, record_long_running); }

bool run_end_asked() { return g_end_asked != 0 || g_cfile_stop != 0; }

bool run_reload_take() {
  if (g_reload_asked == 0) return false;
  g_reload_asked = 0;
  return true;
}

int run_signals_install(clog_info *log) { return install(log, record_stop); }

const char *run_signal_name() {
  const int number = g_cfile_stop;
  if (number == 0) return nullptr;
  for (const auto &stop : kStopSignals)
    if (stop.number == number) return stop.name;
  return "a signal";
}
