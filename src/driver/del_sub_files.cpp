// del_sub_files - remove the part files of a message
//
// Runs whatever the outcome of the delivery: the decoded bodies can be made
// again from the stored message, which is what a failed delivery keeps.
//
// Removing a file of a megabyte costs the system far more than removing its
// name (every page of it is given back), and a large message has dozens of
// them, so the files are removed by two threads at once, the second taking
// every other file of the list. A part file holds at most about a megabyte,
// so a message with few of them is small: one thread removes those in less
// time than starting a second would take, and one thread removes them all
// when there is no second. The WARN lines of the second thread are logged by
// this one once it is done.
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/delivery.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

namespace {

// Below this many files one thread removes them all.
constexpr size_t kFilesForHelper = 4;

struct failure {
  const cstring *path;
  int reason;
};

// Removes every `step`-th path from the `first`-th on; notes what failed.
void remove_every(const std::vector<const cstring *> *paths, size_t first, size_t step,
                  std::vector<failure> *failed) {
  for (size_t i = first; i < paths->size(); i += step)
    if (cfile_unlink((*paths)[i]->buffer) != 0 && errno != ENOENT)
      failed->push_back({(*paths)[i], errno});
}

void log_failures(clog_info *log, const std::vector<failure> &failed) {
  for (const failure &f : failed)
    clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", f.path->buffer,
         strerror(f.reason));
}

}  // namespace

int del_sub_files(clog_info *log, linkedlist *parts) {
  if (parts == nullptr) return 0;
  try {
    std::vector<const cstring *> paths;
    paths.reserve(linkedlist_size(parts));
    linkedlist_iterate(parts);
    while (auto *path = static_cast<const cstring *>(linkedlist_next(parts))) paths.push_back(path);
    // Room for every failure up front: nothing allocates on the helper thread.
    std::vector<failure> mine, theirs;
    mine.reserve(paths.size());
    theirs.reserve(paths.size());
    std::thread helper;
    if (paths.size() >= kFilesForHelper) {
      try {
        helper = std::thread(remove_every, &paths, size_t{1}, size_t{2}, &theirs);
      } catch (const std::system_error &) {
        // no second thread: this one removes them all
      }
    }
    remove_every(&paths, 0, helper.joinable() ? 2 : 1, &mine);
    if (helper.joinable()) helper.join();
    log_failures(log, mine);
    log_failures(log, theirs);
  } catch (const std::bad_alloc &) {
    // No memory for the list: one by one, straight from the document's list.
    linkedlist_iterate(parts);
    while (auto *path = static_cast<const cstring *>(linkedlist_next(parts)))
      if (cfile_unlink(path->buffer) != 0 && errno != ENOENT)
        clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", path->buffer,
             strerror(errno));
  }
  return 0;
}
