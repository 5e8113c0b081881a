// spool_parts_remove - remove the part files of a message (and its copy)
//
// Removing a file of a megabyte costs the system far more than removing its
// name (every page of it is given back), and a large message has dozens of
// them, so a long list is removed by helper threads and the calling thread
// together, each taking the next file not yet taken. A part file holds at
// most about a megabyte, so a message with few of them is small: one thread
// removes those in less time than starting a second would take, and one
// thread removes them all when there is no helper. The stored copy, when it
// goes too, is removed by the calling thread first, while the helpers start
// on the part files: it is the largest file of all. The WARN lines are
// logged by the calling thread once all are done, in the order of the list.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

// One helper per this many files, up to kMostHelpers.
constexpr size_t kFilesPerHelper = 4;
constexpr size_t kMostHelpers = 3;

struct failure {
  size_t index;
  int reason;
};

// Removes the next file not yet taken until none is left; notes what failed.
void remove_taken(const std::vector<spool_part> *files, std::atomic<size_t> *next,
                  std::vector<failure> *failed) {
  for (size_t i = next->fetch_add(1); i < files->size(); i = next->fetch_add(1))
    if (cfile_unlink((*files)[i].path.c_str()) != 0 && errno != ENOENT)
      failed->push_back({i, errno});
}

void log_failure(clog_info *log, const std::string &path, int reason) {
  clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", path.c_str(),
       strerror(reason));
}

// 0 when `copy` was removed or was gone already, else -1 with errno set.
int remove_copy(const char *copy) {
  if (copy == nullptr || cfile_unlink(copy) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

int spool_parts_remove(clog_info *log, spool_parts *p, const char *copy) {
  if (p == nullptr) return remove_copy(copy);
  const std::vector<spool_part> &files = p->files;
  int copy_result = 0;
  int copy_reason = 0;
  try {
    const size_t helpers = std::min(kMostHelpers, files.size() / kFilesPerHelper);
    // Room for every failure up front: nothing allocates on a helper thread.
    std::vector<std::vector<failure>> failed(helpers + 1);
    for (std::vector<failure> &f : failed) f.reserve(files.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> started;
    started.reserve(helpers);
    for (size_t h = 0; h < helpers; ++h) {
      try {
        started.emplace_back(remove_taken, &files, &next, &failed[h + 1]);
      } catch (const std::system_error &) {
        break;  // fewer helpers: this thread takes the rest
      }
    }
    copy_result = remove_copy(copy);
    copy_reason = errno;
    remove_taken(&files, &next, &failed[0]);
    for (std::thread &t : started) t.join();
    std::vector<failure> all;
    for (const std::vector<failure> &f : failed) all.insert(all.end(), f.begin(), f.end());
    std::sort(all.begin(), all.end(),
              [](const failure &a, const failure &b) { return a.index < b.index; });
    for (const failure &f : all) log_failure(log, files[f.index].path, f.reason);
  } catch (const std::bad_alloc &) {
    // No memory to note the failures: one by one, each logged at once.
    for (const spool_part &f : files)
      if (cfile_unlink(f.path.c_str()) != 0 && errno != ENOENT) log_failure(log, f.path, errno);
    copy_result = remove_copy(copy);
    copy_reason = errno;
  }
  p->files.clear();
  errno = copy_reason;
  return copy_result;
}
