// removals_deferred_begin, removals_deferred_active, removal_deferred,
// removals_deferred_end - remove a file now, free its storage on another
// thread
//
// Removing a copy that was forced to storage costs most in freeing its
// blocks, which the file system does when the last reference to the file
// goes. Holding the file open across the removal moves that work to the
// close: the name is gone at once (what the state and the next run rely
// on), and a thread of its own closes the files. A process that ends
// meanwhile, however it ends, has the kernel close them. On Windows an
// open file cannot be removed: the removal is done at once there.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "driver/driver.h"
#include "support/cfile.h"

namespace {

struct releaser {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<int> open_files;  // removed, waiting to be closed
  bool ending = false;
  bool running = false;
  std::thread thread;
};

releaser g_releaser;

#ifndef _WIN32
void close_removed() {
  std::vector<int> taken;
  std::unique_lock<std::mutex> hold(g_releaser.lock);
  while (true) {
    g_releaser.wake.wait(hold, [] { return !g_releaser.open_files.empty() || g_releaser.ending; });
    taken.swap(g_releaser.open_files);
    hold.unlock();
    for (int fd : taken) close(fd);
    taken.clear();
    hold.lock();
    if (g_releaser.ending && g_releaser.open_files.empty()) return;
  }
}
#endif

}  // namespace

void removals_deferred_begin() {
#ifndef _WIN32
  std::lock_guard<std::mutex> hold(g_releaser.lock);
  if (g_releaser.running) return;
  g_releaser.ending = false;
  try {
    g_releaser.thread = std::thread(close_removed);
    g_releaser.running = true;
  } catch (const std::system_error &) {
    // No thread: every removal is done at once.
  }
#endif
}

bool removals_deferred_active() {
  std::lock_guard<std::mutex> hold(g_releaser.lock);
  return g_releaser.running;
}

int removal_deferred(const char *path) {
#ifndef _WIN32
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(g_releaser.lock);
    if (g_releaser.running) fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  const int result = cfile_unlink(path);
  const int error = errno;
  if (fd >= 0) {
    bool handed = false;
    if (result == 0) {
      std::lock_guard<std::mutex> hold(g_releaser.lock);
      try {
        g_releaser.open_files.push_back(fd);
        handed = true;
      } catch (const std::bad_alloc &) {
      }
    }
    if (handed)
      g_releaser.wake.notify_one();
    else
      close(fd);
  }
  errno = error;
  return result;
#else
  return cfile_unlink(path);
#endif
}

void removals_deferred_end() {
#ifndef _WIN32
  {
    std::lock_guard<std::mutex> hold(g_releaser.lock);
    if (!g_releaser.running) return;
    g_releaser.ending = true;
  }
  g_releaser.wake.notify_one();
  g_releaser.thread.join();
  std::lock_guard<std::mutex> hold(g_releaser.lock);
  g_releaser.running = false;
#endif
}
