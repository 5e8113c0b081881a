// oauth2_file_replace, oauth2_file_read - the small private files of the
// token pieces: the refresh token, the client secret, the access-token cache
//
// A replacement is never seen half-written (cfile_replace): the new content
// goes into a new file made exclusively beside the old one (mode 0600), is
// forced to storage, renamed over the old name, and the folder is forced to
// storage too. A kill at any moment leaves the old file or the new one
// whole; a temporary file left by a killed run has a name of its own and is
// never read.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "driver/oauth2.h"
#include "support/cfile.h"
#include "support/portable.h"
#include "support/raii.h"

namespace {

// Largest file read: a token or a secret is a few kilobytes.
constexpr int64_t kLargestFile = 64 * 1024;

// The replacement's content.
int write_bytes(void *bytes, cfile **f) {
  const auto *text = static_cast<const std::string *>(bytes);
  return cfile_write(f, text->data(), text->size()) < 0 ? -1 : 0;
}

#ifdef _WIN32
// Owner-only rights are the folder's there.
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
bool open_to_others(const struct stat &) { return false; }
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
bool open_to_others(const struct stat &st) { return (st.st_mode & 077) != 0; }
#endif

}  // namespace

int oauth2_file_replace(const std::string &path, const std::string &bytes, std::string *reason) {
  const std::string name_template = path + ".new-XXXXXX";
  const cfile_replacement replacement{path.c_str(), name_template.c_str(),
                                      false,        write_bytes,
                                      nullptr,      const_cast<std::string *>(&bytes)};
  cfile_replace_step failed = cfile_replace_step::none;
  if (cfile_replace(&replacement, &failed) == 0) return 0;
  const char *what = failed == cfile_replace_step::create   ? "cannot make a new file beside it: "
                     : failed == cfile_replace_step::folder ? "cannot be forced to storage: "
                                                            : "cannot be written: ";
  *reason = std::string(what) + strerror(errno);
  return -1;
}

int oauth2_file_read(const std::string &path, bool private_only, oauth2_secret *out,
                     std::string *reason) {
  const int fd = open(path.c_str(), kReadFlags);
  if (fd < 0) {
    *reason = std::string("cannot be opened: ") + strerror(errno);
    return -1;
  }
  torvane::scope_exit closer([fd] { close(fd); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
    *reason = "is not a regular file";
    return -1;
  }
  if (private_only && open_to_others(st)) {
    *reason = "can be read or written by other users (chmod 600 it)";
    return -1;
  }
  if (st.st_size > kLargestFile) {
    *reason = "is larger than 64 KiB";
    return -1;
  }
  oauth2_secret text;
  text.text.reserve(static_cast<size_t>(kLargestFile) + 1);
  char buffer[4096];
  for (;;) {
    const auto got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      explicit_bzero(buffer, sizeof buffer);
      *reason = std::string("cannot be read: ") + strerror(errno);
      return -1;
    }
    if (got == 0) break;
    if (text.text.size() + static_cast<size_t>(got) > static_cast<size_t>(kLargestFile)) {
      explicit_bzero(buffer, sizeof buffer);
      *reason = "is larger than 64 KiB";
      return -1;
    }
    text.text.append(buffer, static_cast<size_t>(got));
  }
  explicit_bzero(buffer, sizeof buffer);
  size_t end = text.text.size();
  while (end > 0 && (text.text[end - 1] == '\n' || text.text[end - 1] == '\r')) --end;
  out->assign(text.text.data(), end);
  return 0;
}
