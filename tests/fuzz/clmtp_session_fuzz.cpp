// Fuzz target: the LMTP server's command reader, its strict command parser
// and the DATA reader, fed the input as everything a client sends in one
// session (in uneven reads, so that lines split at every kind of place).
//
// Whatever the bytes, every read returns; a parsed address fits its bound
// and holds only printable ASCII; a refused command carries a 5xx reply;
// a message is stored with CR LF line ends only and never with more bytes
// than the input held, plus one CR per LF.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/clmtp.h"
#include "support/cfile.h"

namespace {

int swallow(void *, const char *, int size) { return size; }

void check_command(const clmtp_command &cmd) {
  const size_t n = strnlen(cmd.address, sizeof cmd.address);
  if (n == sizeof cmd.address) torvane_fuzz::fuzz_fault("address not terminated");
  if (cmd.verb != CLMTP_LHLO && n > static_cast<size_t>(CLMTP_MAX_ADDRESS))
    torvane_fuzz::fuzz_fault("address over its bound");
  for (size_t i = 0; i < n; ++i)
    if (cmd.address[i] < 0x20 || cmd.address[i] > 0x7e)
      torvane_fuzz::fuzz_fault("address with a byte that is not printable ASCII");
  if (cmd.verb == CLMTP_BAD && (cmd.code < 500 || cmd.code > 555 || cmd.text == nullptr))
    torvane_fuzz::fuzz_fault("refused command without a 5xx reply");
}

void check_stored(const std::string &path, size_t input_size) {
  std::string stored;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) stored.append(buffer, n);
    fclose(f);
  }
  if (stored.size() > 2 * input_size) torvane_fuzz::fuzz_fault("stored more than the input held");
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r'))
      torvane_fuzz::fuzz_fault("a bare LF in the stored copy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  static torvane_fuzz::scratch_dir scratch;
  torvane_fuzz::uneven_feed input{data, size, 0};
  clmtp_owner s(clmtp_new(-1, 5, 5));
  if (s == nullptr) return 0;
  s->source = torvane_fuzz::uneven_read;
  s->sink = swallow;
  s->io_context = &input;
  // The same line through the parser on its own, too.
  clmtp_command alone{};
  (void)clmtp_command_parse(reinterpret_cast<const char *>(data), size, &alone);
  check_command(alone);
  for (int commands = 0; commands < 10000; ++commands) {
    clmtp_command cmd{};
    const int got = clmtp_command_read(nullptr, s.get(), &cmd);
    if (got != CLMTP_READ_COMMAND) {
      if (s->lost == 0 && s->timed_out == 0)
        torvane_fuzz::fuzz_fault("a failed read left the session usable");
      break;
    }
    check_command(cmd);
    clmtp_reply(s.get(), 250, "2.0.0", cmd.address);
    if (cmd.verb != CLMTP_DATA) continue;
    const std::string path = scratch.file("message");
    cfile_owner file(cfile_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
    if (file == nullptr) torvane_fuzz::fuzz_fault("cannot make the scratch file");
    cfile *f = file.get();
    int64_t stored = 0;
    int error = 0;
    const int result = clmtp_data_read(nullptr, s.get(), &f, 1 << 16, &stored, &error);
    file.reset();
    if (result == CLMTP_DATA_STORED) check_stored(path, size);
    if (result == CLMTP_DATA_LOST) break;
  }
  return 0;
}
