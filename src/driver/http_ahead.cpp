// http_ahead - bind the HTTP library on a thread while a piped message is stored
//
// Loading libcurl and its libraries, binding its entry points and starting
// it (global init, the first transfer handle) take a few milliseconds that
// depend on nothing the message holds, so a pipe run does them while the
// copy is stored and parsed instead of after. The log is not safe to share
// between threads, so the binding logs into a list of its own, and the lines
// are written to the run's log when the poster is taken: in the same place
// and order as if the binding had run then, on the main thread. A binding
// that failed is taken the same way (its FATAL lines included); one that is
// never taken (nothing was stored) leaves no line and is released.

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "driver/http_poster.h"
#include "support/clog.h"
#include "support/quiet_thread.h"

using logged_lines = std::vector<std::pair<int, std::string>>;

struct http_ahead {
  const run_config *config = nullptr;
  std::thread worker;
  logged_lines lines;  // what the binding logged, in order
  http_poster *poster = nullptr;
};

namespace {

// The list the binding thread's log callback appends to.
thread_local logged_lines *t_lines = nullptr;

int keep_line(int level, const char *text) {
  if (t_lines == nullptr) return 0;
  try {
    t_lines->emplace_back(level, text);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

// Binds and starts the library as the main thread would, into `log`.
http_poster *bind_and_start(clog_info *log, const run_config *config) {
  return http_library_bind(log, config) == 0 ? http_poster_new(log) : nullptr;
}

void bind(http_ahead *a) {
  t_lines = &a->lines;
  clog_owner log(clog_open(nullptr, 0, keep_line, CLOG_TRACE));
  a->poster = bind_and_start(log.get(), a->config);
  t_lines = nullptr;
}

}  // namespace

http_ahead *http_ahead_start(const run_config *config) {
  auto *a = new (std::nothrow) http_ahead;
  if (a == nullptr) return nullptr;
  a->config = config;
  // The stop signals stay with the main thread.
  if (!quiet_thread_start(&a->worker, [a] { bind(a); })) {
    delete a;  // no thread: the library is bound when it is taken
    a = nullptr;
  }
  return a;
}

http_poster *http_ahead_take(clog_info *log, const run_config *config, http_ahead **ahead) {
  if (ahead == nullptr || *ahead == nullptr) return bind_and_start(log, config);
  http_ahead *a = *ahead;
  *ahead = nullptr;
  if (a->worker.joinable()) a->worker.join();
  for (const auto &[level, text] : a->lines) clog(log, level, "%s", text.c_str());
  http_poster *poster = a->poster;
  delete a;
  return poster;
}

void http_ahead_destroy(http_ahead **ahead) {
  if (ahead == nullptr || *ahead == nullptr) return;
  http_ahead *a = *ahead;
  *ahead = nullptr;
  if (a->worker.joinable()) a->worker.join();
  http_poster_destroy(&a->poster);
  delete a;
}
