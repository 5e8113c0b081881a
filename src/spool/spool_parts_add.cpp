// spool_parts_add - list a part file where a receiver takes it
//
// The parse makes part files as it reads: a body's first piece when the
// body begins, the next piece whenever the last one is full. A body can
// hold others (a uuencoded file inside a text), whose part files are made
// while it goes on, and its later pieces still belong before them: they go
// right after the body's last piece. That is rare (a body past the piece
// size with a file inside it), so the common case only appends.
#include <new>

#include "spool/spool.h"

int spool_parts_add(spool_parts *p, const char *path, const void *group, bool more) {
  if (p == nullptr || path == nullptr) return -1;
  try {
    auto &files = p->files;
    auto at = files.end();
    if (more && !files.empty() && files.back().group != group) {
      for (auto i = files.end(); i != files.begin(); --i)
        if ((i - 1)->group == group) {
          at = i;
          break;
        }
    }
    files.insert(at, spool_part{path, group});
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
