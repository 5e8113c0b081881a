// spool_open - a spool from the tmp_dir setting
#include <cstdlib>
#include <cstring>

#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

#ifdef _WIN32
constexpr char kDirSeparator = '\\';
#else
constexpr char kDirSeparator = '/';
#endif

}  // namespace

spool *spool_open(clog_info *log, const char *dir) {
  auto *s = static_cast<spool *>(calloc(1, sizeof(spool)));
  if (s == nullptr) return nullptr;
  spool_owner guard(s);
  s->dir = cstring_new(0);
  if (s->dir == nullptr) return nullptr;
  if (dir == nullptr) {
    clog(log, CLOG_WARN, "tmp_dir not found in xml config file, using current directory");
    return guard.release();
  }
  // An empty value is the current directory: no separator is added, so the
  // files do not land in the root directory.
  const size_t length = strlen(dir);
  if (length == 0) return guard.release();
  // A directory cut short would put the messages somewhere else.
  if (cstring_append(s->dir, dir, static_cast<int>(length)) != 0) return nullptr;
  if (dir[length - 1] != kDirSeparator) {
    if (cstring_append(s->dir, &kDirSeparator, 1) != 0) return nullptr;
    clog(log, CLOG_WARN,
         "XML: Trailing slash was not on the tmp_dir element. I added one! "
         "(%s)",
         s->dir->buffer);
  }
  return guard.release();
}
