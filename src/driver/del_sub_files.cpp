// del_sub_files - remove the part files of a message
//
// Runs whatever the outcome of the delivery: the decoded bodies can be made
// again from the stored message, which is what a failed delivery keeps.
#include <cerrno>
#include <cstring>

#include "driver/delivery.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

int del_sub_files(clog_info *log, linkedlist *parts) {
  linkedlist_iterate(parts);
  while (auto *path = static_cast<const cstring *>(linkedlist_next(parts)))
    if (cfile_unlink(path->buffer) != 0 && errno != ENOENT)
      clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", path->buffer,
           strerror(errno));
  return 0;
}
