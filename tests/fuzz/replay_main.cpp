// replay_main - run a fuzz target once over each file named on the command
// line (a folder stands for the files below it), as an ordinary program.
// Used where libFuzzer is not linked in: the g++ builds replay the seeds and
// every crash fixture this way, and a crash found by a long run is checked
// again with `fuzz_TARGET FILE`.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// Largest input replayed; the fuzzers run with the same -max_len.
constexpr std::uintmax_t kMaxInput = 256 * 1024;

int replay(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int failed = 0;
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto &entry : std::filesystem::recursive_directory_iterator(arg, error))
        if (entry.is_regular_file() && entry.file_size() <= kMaxInput)
          files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto &file : files) failed |= replay(file), ++inputs;
    } else if (std::filesystem::exists(arg, error)) {
      failed |= replay(arg);
      ++inputs;
    } else {
      fprintf(stderr, "replay: %s: not found (skipped)\n", argv[i]);
    }
  }
  printf("replayed %zu inputs\n", inputs);
  return failed;
}
