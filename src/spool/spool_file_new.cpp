// spool_file_new - a new, uniquely named file in the spool
#include <cerrno>
#include <new>

#include "spool/spool.h"
#include "support/cfile.h"

cfile *spool_file_new(const spool *s, spool_kind kind) {
  if (s == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    return cfile_mkstemp(spool_template(s, kind).c_str());
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}
