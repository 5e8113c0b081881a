// test_support.h - helpers shared by the unit tests: a real temporary
// directory, whole-file reading and writing, a capture of log lines and a
// listening socket on 127.0.0.1 for scripted peers.
// Header-only (inline), so every test program takes just what it uses.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cfile.h"
#include "support/clog.h"

namespace torvane_test {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content with `bytes` (created when missing).
inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a directory with everything below it; a missing one is fine.
inline void remove_tree(const std::string &dir) {
  if (dir.empty()) return;
  nftw(
      dir.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) {
        ::remove(path);  // go on with the rest whatever happens
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// A real temporary directory (mkdtemp under /tmp), removed with everything
// in it when the object goes. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "torvane_test") {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  size_t count() const { return dir_entries(path_).size(); }
  // Removes everything in the directory, which stays.
  void clear() const {
    if (path_.empty()) return;
    for (const std::string &name : dir_entries(path_)) remove_tree(file(name));
  }

 private:
  std::string path_;
};

// Log lines caught by a clog callback (clog callbacks take no context, so
// the lines of one test program live in one store), each as "LEVEL text".
inline std::vector<std::string> &captured_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// A clog callback that stores the line; returns 0 as clog expects.
inline int capture_line(int level, const char *text) {
  captured_lines().push_back(std::string(clog_text[level]) + " " + text);
  return 0;
}

// Whether a caught line equals `want`, or starts with it (prefix).
inline bool logged(const std::string &want) {
  const auto &lines = captured_lines();
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}
inline bool logged_prefix(const std::string &want) {
  for (const std::string &line : captured_lines())
    if (line.compare(0, want.size(), want) == 0) return true;
  return false;
}

// A listening TCP socket on 127.0.0.1 with a port the system picked (stored
// in *port); the caller closes the descriptor.
inline int listen_loopback(int backlog, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Records every sync the file layer makes (cfile_sync_hook) by path, and
// still syncs for real, while it is in scope.
class SyncRecorder {
 public:
  SyncRecorder() : saved_(cfile_sync_hook) {
    synced().clear();
    cfile_sync_hook = [](int fd, const char *path) {
      synced().push_back(path != nullptr ? path : "");
      return fsync(fd);
    };
  }
  ~SyncRecorder() { cfile_sync_hook = saved_; }
  SyncRecorder(const SyncRecorder &) = delete;
  SyncRecorder &operator=(const SyncRecorder &) = delete;

  static std::vector<std::string> &synced() {
    static std::vector<std::string> paths;
    return paths;
  }

 private:
  cfile_sync_fn saved_;
};

}  // namespace torvane_test
