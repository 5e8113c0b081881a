// test_support.h - helpers shared by the unit tests: a real temporary
// directory, whole-file reading and writing, a capture of log lines and a
// listening socket on 127.0.0.1 for scripted peers; and shorthands over the
// parser's, the tree's and the reader's own operations that only tests want.
// Header-only (inline), so every test program takes just what it uses.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#define O_BINARY 0  // POSIX files have no text mode
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "xml/cxml.h"

// Where an address-space limit cannot be set, the tests that need one skip.
#if defined(_WIN32)
#define TORVANE_NO_AS_LIMIT "Windows has no address-space limit (setrlimit)"
#elif defined(__SANITIZE_ADDRESS__)
#define TORVANE_NO_AS_LIMIT "the sanitizer's shadow memory does not obey an address-space limit"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANE_NO_AS_LIMIT "the sanitizer's shadow memory does not obey an address-space limit"
#endif
#endif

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
#ifdef _WIN32
  std::error_code error;  // go on with the rest whatever happens
  std::filesystem::remove_all(dir, error);
#else
  nftw(
      dir.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) {
        ::remove(path);  // go on with the rest whatever happens
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
#endif
}

#ifdef _WIN32
// The directory separator of the file names the program makes and expects,
// and the line end of its log lines.
inline constexpr char kSeparator = '\\';
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kSeparator = '/';
inline constexpr char kLineEnd[] = "\n";
#endif
// How the names of part files begin (the template's name before XXXXXX).
inline constexpr char kPartFilePrefix[] = "torvmime_";

// This process's id, as the log prints it.
inline int process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// A real temporary directory (mkdtemp under /tmp; on Windows a new folder
// where GetTempPath points, the user's profile folder once TMP and TEMP are
// emptied), removed with everything in it when the object goes. path() is
// empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "torvane_test") {
#ifdef _WIN32
    char base[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof base, base);  // ends in a backslash
    if (length == 0 || length > MAX_PATH) return;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::string name = std::string(base) + prefix + "_" + std::to_string(GetCurrentProcessId()) +
                         "_" + std::to_string(GetTickCount64() % 100000) + "_" +
                         std::to_string(attempt);
      if (_mkdir(name.c_str()) == 0) path_ = name;
    }
#else
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
#endif
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + kSeparator + name; }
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

#ifdef _WIN32
// Winsock is started once for the whole test program, before any socket
// of a test is made (the module's own start and stop nest inside).
inline const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline int close_socket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
#else
inline int close_socket(int fd) { return close(fd); }
#endif

// A listening TCP socket on 127.0.0.1 with a port the system picked (stored
// in *port); the caller closes the descriptor (close_socket).
inline int listen_loopback(int backlog, uint16_t *port) {
  int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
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
#ifdef _WIN32
      return _commit(fd);
#else
      return fsync(fd);
#endif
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

#ifndef TORVANE_NO_AS_LIMIT
// Limits the process's address space to what it holds now (/proc/self/statm)
// plus `headroom` bytes; for the child of a death test. Returns false when
// the limit could not be set.
inline bool limit_address_space(size_t headroom) {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}
#endif

}  // namespace torvane_test

// A spool in `dir` (a path ending in its separator, "" the current directory).
inline spool_owner make_spool(const std::string &dir) {
  return spool_owner(spool_open(nullptr, dir.c_str()));
}

// A parse without a part limit and without asking whether the input was cut.
// With `made`, its part files are listed there.
[[nodiscard]] inline xml_node *cmime_file_parse(clog_info *log, cfile **file, const spool *where,
                                                spool_parts *made = nullptr) {
  return cmime_message_parse(log, file, where, 0, nullptr, nullptr, made);
}

// Number of children of the element (attributes are none); 0 for null.
inline uint32_t cxml_node_child_count(clog_info *log, const xml_node *element) {
  uint32_t count = 0;
  for (xml_node *n = cxml_node_first_child(log, element); n != nullptr;
       n = cxml_node_next_child(log, n))
    ++count;
  return count;
}

// Reads the XML text `text` into `doc` as cxml_read_file reads a file (it is
// written to a scratch file for that, so its character data is cut where a
// file's is, every 8192 bytes). 1, or 0 when the reader fails (logged).
inline int read_xml_text(clog_info *log, xml_data *doc, const std::string &text) {
  torvane_test::TempDir dir("torvane_xml");
  const std::string path = dir.file("text.xml");
  torvane_test::write_file(path, text);
  return cxml_read_file(log, doc, path.c_str());
}
