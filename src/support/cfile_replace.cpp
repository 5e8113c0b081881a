// cfile_replace - replace a file whole or not at all
//
// A reader must never see a file half-written, and a crash must leave the
// old file or the new one: the new content goes into a temporary of its own
// beside the file, is forced to storage, renamed over the old name (one
// step for the file system), and the directory is forced to storage so that
// the rename survives a crash too. The temporary is created exclusively, so
// a name planted there (a link to another file) is never opened: a unique
// name is drawn anew, and a fixed name that is taken is removed (which
// removes a link itself, not what it points to) and created again.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOINHERIT | O_BINARY;
// rename() never replaces a file there.
int rename_over(const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = EACCES;
  return -1;
}
#else
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
int rename_over(const char *from, const char *to) { return rename(from, to); }
#endif

// The temporary at its fixed name, made anew.
cfile *create_fixed(const char *name) {
  int fd = open(name, kCreate, 0600);
  if (fd < 0 && errno == EEXIST && cfile_unlink(name) == 0) fd = open(name, kCreate, 0600);
  if (fd < 0) return nullptr;
  cfile *f = cfile_new();
  if (f != nullptr) f->path = strdup(name);
  if (f == nullptr || f->path == nullptr) {
    close(fd);
    cfile_unlink(name);
    cfile_destroy(&f);
    errno = ENOMEM;
    return nullptr;
  }
  f->fd = fd;
  return f;
}

// A temporary of a unique name from the template, kept from child processes.
cfile *create_unique(const char *name_template) {
  cfile *f = cfile_mkstemp(name_template);
#ifndef _WIN32
  if (f != nullptr) (void)fcntl(f->fd, F_SETFD, FD_CLOEXEC);
#endif
  return f;
}

int fail(cfile_replace_step *failed, cfile_replace_step step, int error) {
  if (failed != nullptr) *failed = step;
  errno = error;
  return -1;
}

}  // namespace

int cfile_replace(const cfile_replacement *r, cfile_replace_step *failed) {
  if (failed != nullptr) *failed = cfile_replace_step::none;
  if (r == nullptr || r->path == nullptr || r->temporary == nullptr || r->write == nullptr)
    return fail(failed, cfile_replace_step::create, EINVAL);
  cfile *f = r->fixed ? create_fixed(r->temporary) : create_unique(r->temporary);
  if (f == nullptr) return fail(failed, cfile_replace_step::create, errno);
  bool ok = r->write(r->context, &f) == 0 && cfile_sync(&f) == 0;
  int error = errno;
  if (cfile_close(&f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && r->before_rename != nullptr) r->before_rename(r->context);
  if (ok && rename_over(f->path, r->path) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    cfile_unlink(f->path);
    cfile_destroy(&f);
    return fail(failed, cfile_replace_step::write, error);
  }
  cfile_destroy(&f);
  if (cfile_sync_folder(r->path) != 0) return fail(failed, cfile_replace_step::folder, errno);
  return 0;
}
