// spool_parts_remove - remove the part files of a message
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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

// Below this many files one thread removes them all.
constexpr size_t kFilesForHelper = 4;

struct failure {
  const std::string *path;
  int reason;
};

// Removes every `step`-th path from the `first`-th on; notes what failed.
void remove_every(const std::vector<spool_part> *files, size_t first, size_t step,
                  std::vector<failure> *failed) {
  for (size_t i = first; i < files->size(); i += step)
    if (cfile_unlink((*files)[i].path.c_str()) != 0 && errno != ENOENT)
      failed->push_back({&(*files)[i].path, errno});
}

void log_failures(clog_info *log, const std::vector<failure> &failed) {
  for (const failure &f : failed)
    clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", f.path->c_str(),
         strerror(f.reason));
}

}  // namespace

void spool_parts_remove(clog_info *log, spool_parts *p) {
  if (p == nullptr) return;
  const std::vector<spool_part> &files = p->files;
  try {
    // Room for every failure up front: nothing allocates on the helper thread.
    std::vector<failure> mine, theirs;
    mine.reserve(files.size());
    theirs.reserve(files.size());
    std::thread helper;
    if (files.size() >= kFilesForHelper) {
      try {
        helper = std::thread(remove_every, &files, size_t{1}, size_t{2}, &theirs);
      } catch (const std::system_error &) {
        // no second thread: this one removes them all
      }
    }
    remove_every(&files, 0, helper.joinable() ? 2 : 1, &mine);
    if (helper.joinable()) helper.join();
    log_failures(log, mine);
    log_failures(log, theirs);
  } catch (const std::bad_alloc &) {
    // No memory to note the failures: one by one, each logged at once.
    for (const spool_part &f : files)
      if (cfile_unlink(f.path.c_str()) != 0 && errno != ENOENT)
        clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", f.path.c_str(),
             strerror(errno));
  }
  p->files.clear();
}
