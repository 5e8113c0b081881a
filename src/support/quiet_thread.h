// quiet_thread.h - helper threads that leave the signals to their starter.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) must reach the thread that waits in
// a read or a poll for it, so that its wait ends with EINTR; a helper thread
// that could take the signal instead would leave that wait running. Windows
// has no signal masks: there the thread is simply started.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

// Starts `work` on *thread with every signal blocked in the new thread; the
// caller's own mask is as it was afterwards. Returns false, with *thread
// untouched, when no thread could be made.
template <class Work>
[[nodiscard]] bool quiet_thread_start(std::thread *thread, Work &&work) {
#ifndef _WIN32
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
  bool started = true;
  try {
    *thread = std::thread(std::forward<Work>(work));
  } catch (const std::system_error &) {
    started = false;
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
  return started;
}
