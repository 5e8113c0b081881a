// fuzz_support.h - what the fuzz targets share: a scratch folder that lives
// as long as the process, and the input written to a file in it.
//
// Each target defines LLVMFuzzerTestOneInput. Built with TORVANE_FUZZ (clang)
// it is a libFuzzer program; otherwise replay_main.cpp turns it into a
// program that runs every file named on its command line once, which ctest
// runs over the seeds and the crash fixtures. A target reports a fault it
// finds itself (a check the sanitizers cannot make) with fuzz_fault, which
// aborts so that libFuzzer keeps the input.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

// The entry libFuzzer calls with each input (defined by every target).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace torvane_fuzz {

// The input handed out in uneven reads (sizes from 1 to 61 bytes), so that a
// protocol reader meets its lines split at every kind of place: `context` of
// a record's byte source, with uneven_read as the source.
struct uneven_feed {
  const uint8_t *data;
  size_t size;
  size_t at;
};

inline int uneven_read(void *context, char *dest, int room) {
  auto *f = static_cast<uneven_feed *>(context);
  size_t n = 1 + (f->at * 7 + 3) % 61;
  if (n > f->size - f->at) n = f->size - f->at;
  if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
  memcpy(dest, f->data + f->at, n);
  f->at += n;
  return static_cast<int>(n);
}

// A folder made at the first call and removed, with what is left in it, when
// the process ends normally.
class scratch_dir {
 public:
  scratch_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/torvfuzz_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("fuzz: mkdtemp");
      abort();
    }
    path_ = tmpl;
  }
  ~scratch_dir() {
    for (const std::string &name : entries()) unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Names in the folder, without "." and "..".
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR *d = opendir(path_.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
  }

 private:
  std::string path_;
};

// Replaces the file at `path` with the input bytes.
inline void write_input(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) {
    perror("fuzz: writing the input");
    abort();
  }
  close(fd);
}

// A fault the sanitizers cannot see: printed, then the process aborts.
[[noreturn]] inline void fuzz_fault(const std::string &what) {
  fprintf(stderr, "fuzz: %s\n", what.c_str());
  abort();
}

}  // namespace torvane_fuzz
