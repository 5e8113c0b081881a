// Robustness of the MIME parser against damaged input: corpus messages
// mutated in seeded, repeatable ways, random bytes, and a few hostile
// shapes (deep nesting, random TNEF records, long lines) go through
// cmime_file_parse against real files in a temporary directory. Each parse
// must return a document (malformed input never fails a parse), and the
// document must list exactly the part files left in the directory: every
// listed file exists, none is listed twice, nothing else (a TNEF stream
// file, a part file of a dropped body) stays behind.
//
// The same check runs as a replay target: TORVANE_FUZZ_REPLAY=FILE[:FILE...]
// parses just those files (for instance an input this test saved on a
// failure), and built with -DTORVANE_LIBFUZZER and clang's -fsanitize=fuzzer
// the file is a libFuzzer target.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using std::string;
using std::vector;

constexpr uint32_t kSeed = 20261222;  // fixed: every run makes the same cases
constexpr size_t kMutatedCases = 4000;
constexpr size_t kRandomCases = 1000;
constexpr size_t kMaxSeedBytes = 48 * 1024;  // larger corpus files are not seeds
constexpr size_t kMaxSeeds = 400;

using torvane_test::dir_entries;
using torvane_test::read_file;
using torvane_test::TempDir;
using torvane_test::write_file;

// Every LF not preceded by CR becomes CR LF: how pipe intake stores mail.
string to_crlf(const string &in) {
  string out;
  out.reserve(in.size() + in.size() / 16);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += in[i];
  }
  return out;
}

string base64(const string &in) {
  static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  string out;
  size_t column = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
    if ((column += 4) == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  return out + "\r\n";
}

// A multipart message with `stream` as a base64 application/ms-tnef part.
string tnef_message(const string &stream) {
  return "Content-Type: multipart/mixed; boundary=\"T\"\r\n\r\n"
         "--T\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
         "--T\r\nContent-Type: application/ms-tnef; name=winmail.dat\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64(stream) + "--T--\r\n";
}

// ---- the check ---------------------------------------------------------------

string text_of(const xml_node *n) {
  if (n == nullptr || n->data == nullptr) return "";
  return string(n->data->buffer, static_cast<size_t>(n->data->length));
}

string name_of(const xml_node *n) {
  return string(n->name->buffer, static_cast<size_t>(n->name->length));
}

// The part files of the document: the `tempname` children of its `file`
// elements. Header blocks are not searched: a header field may be called
// "tempname" or "file" too.
void collect_tempnames(xml_node *n, vector<string> &out) {
  const bool is_file = name_of(n) == "file";
  for (xml_node *child = cxml_node_first_child(nullptr, n); child != nullptr;
       child = cxml_node_next_child(nullptr, child)) {
    const string name = name_of(child);
    if (is_file && name == "tempname")
      out.push_back(text_of(child));
    else if (name == "file" || name == "sub")
      collect_tempnames(child, out);
  }
}

// Parses `message` in `dir` and checks the result; returns a description
// of what is wrong, or "" when all is well. Leaves the directory empty.
// `planted`: a file made in the directory before the parse (the check's own
// test: it must be reported as left behind).
string parse_and_check(const TempDir &dir, const string &message, const string &planted = "") {
  const string message_path = dir.file("message");
  write_file(message_path, message);
  if (!planted.empty()) write_file(dir.file(planted), "x");
  cfile *file = cfile_open(message_path.c_str(), O_RDONLY);
  if (file == nullptr) return "cannot open the message file";
  spool_owner where = make_spool(dir.file(""));
  xml_node *email = cmime_file_parse(nullptr, &file, where.get());
  cfile_destroy(&file);

  string fault;
  if (email == nullptr) {
    fault = "cmime_file_parse returned null";
  } else {
    if (name_of(email) != "email") fault = "document element is not email";
    vector<string> listed;
    collect_tempnames(email, listed);
    cxml_node_destroy(nullptr, &email);
    std::set<string> expected{"message"};
    for (const string &path : listed) {
      const string prefix = dir.file("");
      struct stat st {};
      if (path.compare(0, prefix.size(), prefix) != 0)
        fault += " | part file outside the directory: " + path;
      else if (stat(path.c_str(), &st) != 0)
        fault += " | listed part file missing: " + path;
      else if (!expected.insert(path.substr(prefix.size())).second)
        fault += " | part file listed twice: " + path;
    }
    vector<string> present = dir_entries(dir.path());
    for (const string &name : present)
      if (expected.count(name) == 0) fault += " | unlisted file left: " + name;
  }
  dir.clear();
  return fault;
}

// Saves a failing input for replay and reports it.
void report(const string &label, const string &input, const string &fault) {
  char name[] = "/tmp/cmime_fuzz_failure_XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) {
    ssize_t written = write(fd, input.data(), input.size());
    (void)written;
    close(fd);
  }
  ADD_FAILURE() << label << ": " << fault << "\n  input saved as " << name
                << " (replay: TORVANE_FUZZ_REPLAY=" << name << ")";
}

// ---- inputs ------------------------------------------------------------------

vector<string> builtin_seeds() {
  string tnef_stream("\x78\x9f\x3e\x22\x01\x00", 6);
  // attAttachRendData, attAttachTitle "a.txt", attAttachData "hello"
  auto record = [](uint16_t id, const string &data) {
    string r(1, '\x02');
    uint32_t attribute = id, length = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) r += static_cast<char>((attribute >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) r += static_cast<char>((length >> (8 * i)) & 0xff);
    return r + data + string(2, '\0');
  };
  tnef_stream += record(0x9002, string(14, '\0')) + record(0x8010, string("a.txt\0", 6)) +
                 record(0x800F, "hello");
  return {
      "Subject: plain\r\n\r\nline one\r\nline two\r\n",
      "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\npre\r\n--XYZ\r\n"
      "Content-Type: text/plain\r\n\r\nHello\r\n--XYZ\r\nContent-Type: application/"
      "octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "QUJDREVGRw==\r\n--XYZ\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\na=3Db soft=\r\nbreak\r\n--XYZ--\r\nepilogue\r\n",
      "Subject: uu\r\n\r\ntext\r\nbegin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\nmore\r\n",
      "Content-Type: multipart/mixed; boundary=O\r\n\r\n--O\r\nContent-Type: multipart/"
      "alternative; boundary=I\r\n\r\n--I\r\n\r\ninner\r\n--I--\r\n--O\r\nContent-Type: "
      "message/rfc822\r\n\r\nSubject: x\r\n\r\nbody\r\n--O\r\nContent-Transfer-Encoding:"
      " uuencode\r\n\r\nbegin 644 f\r\n#0V%T\r\nend\r\n--O--\r\n",
      tnef_message(tnef_stream),
      // header fields named like the document's own elements
      "Tempname: /etc/passwd\r\nFile: x\r\nSub: y\r\n\r\nbody\r\n",
  };
}

// Corpus messages small enough to be seeds, in a fixed order.
vector<string> corpus_seeds() {
  vector<string> seeds;
#ifdef TORVANE_CORPUS
  vector<string> pending{TORVANE_CORPUS};
  vector<string> files;
  while (!pending.empty()) {
    string dir = pending.back();
    pending.pop_back();
    for (const string &name : dir_entries(dir)) {
      string path = dir + "/" + name;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (name != "expected-decoded") pending.push_back(path);
        continue;
      }
      auto ends = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
      };
      if (static_cast<size_t>(st.st_size) <= kMaxSeedBytes &&
          (ends(".eml") || ends(".msg") || ends(".raw") || ends(".tnef") ||
           (ends(".txt") && name.compare(0, 4, "msg_") == 0)))
        files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  for (const string &path : files) {
    if (seeds.size() >= kMaxSeeds) break;
    string bytes = read_file(path);
    bool tnef = path.size() > 5 && path.compare(path.size() - 5, 5, ".tnef") == 0;
    seeds.push_back(tnef ? tnef_message(bytes) : to_crlf(bytes));
  }
#endif
  return seeds;
}

// Byte strings that steer the parser, inserted at line starts.
const vector<string> &tokens() {
  static const vector<string> all{
      "--",
      "--XYZ",
      "--XYZ--",
      "--O\r\n",
      "--I--\r\n",
      "\r\n",
      "\r\n\r\n",
      " \r\n",
      "\t",
      "Content-Type: multipart/mixed; boundary=XYZ\r\n",
      "Content-Type: multipart/mixed; boundary=\"\"\r\n",
      "Content-Type: application/ms-tnef\r\n",
      "Content-Type: message/rfc822\r\n",
      "Content-Transfer-Encoding: base64\r\n",
      "Content-Transfer-Encoding: quoted-printable\r\n",
      "Content-Transfer-Encoding: uuencode\r\n",
      "Content-Disposition: attachment; filename=\"",
      "begin 644 x\r\n",
      "begin 777 \r\n",
      "M0V%T0V%T0V%T\r\n",
      "end\r\n",
      "=\r\n",
      "=4",
      "==",
      string("\x78\x9f\x3e\x22", 4),
      string("\0", 1),
      "\r",
      "=?utf-8?B?SGVsbG8=?=",
  };
  return all;
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  string random_bytes(size_t max_length, bool steered) {
    static const string alphabet = "--\r\n\r\n==:; \tabcXYZbegin644end0123AZaz+/\"";
    string out(below(max_length + 1), '\0');
    for (char &c : out)
      c = steered ? alphabet[below(alphabet.size())] : static_cast<char>(below(256));
    return out;
  }

  string mutate(string input, const vector<string> &seeds) {
    size_t steps = 1 + below(4);
    for (size_t i = 0; i < steps; ++i) input = step(std::move(input), seeds);
    return input;
  }

 private:
  size_t line_start(const string &s) {
    if (s.empty()) return 0;
    size_t at = s.rfind('\n', below(s.size()));
    return at == string::npos ? 0 : at + 1;
  }

  string step(string s, const vector<string> &seeds) {
    switch (below(8)) {
      case 0:  // flip a few bits
        for (size_t n = 1 + below(8); n > 0 && !s.empty(); --n)
          s[below(s.size())] ^= static_cast<char>(1u << below(8));
        return s;
      case 1:  // insert random bytes
        return s.insert(below(s.size() + 1), random_bytes(16, below(2) == 0));
      case 2: {  // delete a range
        if (s.empty()) return s;
        size_t at = below(s.size());
        return s.erase(at, below(std::min<size_t>(s.size() - at, 256) + 1));
      }
      case 3: {  // duplicate a run of lines
        size_t from = line_start(s);
        size_t to = s.find('\n', from + below(200));
        string run = s.substr(from, to == string::npos ? string::npos : to + 1 - from);
        return s.insert(from, run);
      }
      case 4: {  // a steering token at a line start
        const string &t = tokens()[below(tokens().size())];
        return s.insert(line_start(s), t);
      }
      case 5:  // truncate
        return s.substr(0, below(s.size() + 1));
      case 6: {  // splice with another seed
        const string &other = seeds[below(seeds.size())];
        size_t from = below(other.size() + 1);
        return s.substr(0, below(s.size() + 1)) + other.substr(from);
      }
      default: {  // a long line (longer than the reader's pieces)
        size_t length = CFILE_LINE_PIECE / 2 + below(2 * CFILE_LINE_PIECE);
        string line(length, below(2) == 0 ? 'A' : '=');
        return s.insert(line_start(s), line + "\r\n");
      }
    }
  }

  std::mt19937 rng_;
};

// ---- tests -------------------------------------------------------------------

TEST(CmimeFuzz, MutatedMessagesParseAndListTheirPartFiles) {
  vector<string> seeds = builtin_seeds();
  vector<string> from_corpus = corpus_seeds();
  if (from_corpus.empty()) std::fprintf(stderr, "corpus not found: built-in seeds only\n");
  seeds.insert(seeds.end(), from_corpus.begin(), from_corpus.end());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // TORVANE_FUZZ_CASES=N (and TORVANE_FUZZ_SEED=S) for a longer soak run
  const char *cases_env = getenv("TORVANE_FUZZ_CASES");
  const char *seed_env = getenv("TORVANE_FUZZ_SEED");
  const size_t cases = cases_env != nullptr ? strtoul(cases_env, nullptr, 10) : kMutatedCases;
  Mutator mutator(seed_env != nullptr ? static_cast<uint32_t>(strtoul(seed_env, nullptr, 10))
                                      : kSeed);
  size_t failures = 0;
  std::fprintf(stderr, "%zu seeds (%zu from the corpus), %zu mutated cases\n", seeds.size(),
               from_corpus.size(), cases);
  for (size_t n = 0; n < cases && failures < 5; ++n) {
    string input = mutator.mutate(seeds[n % seeds.size()], seeds);
    string fault = parse_and_check(dir, input);
    if (!fault.empty()) {
      report(
          "mutated case " + std::to_string(n) + " (seed " + std::to_string(n % seeds.size()) + ")",
          input, fault);
      ++failures;
    }
  }
  // the seeds themselves, unchanged
  for (size_t n = 0; n < seeds.size(); ++n) {
    string fault = parse_and_check(dir, seeds[n]);
    if (!fault.empty()) report("seed " + std::to_string(n), seeds[n], fault);
  }
}

TEST(CmimeFuzz, RandomBytesParseAndListTheirPartFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Mutator mutator(kSeed + 1);
  size_t failures = 0;
  for (size_t n = 0; n < kRandomCases && failures < 5; ++n) {
    // half raw bytes, half bytes from the parser's own vocabulary
    string input = mutator.random_bytes(4096, n % 2 == 1);
    string fault = parse_and_check(dir, input);
    if (!fault.empty()) {
      report("random case " + std::to_string(n), input, fault);
      ++failures;
    }
  }
}

TEST(CmimeFuzz, HostileShapesParseAndListTheirPartFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Mutator mutator(kSeed + 2);
  vector<std::pair<string, string>> cases;

  // multipart nesting far below the depth bound, with and without closing
  for (int closed = 0; closed < 2; ++closed) {
    string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    const int levels = 4 * CMIME_MAX_DEPTH;
    for (int i = 1; i <= levels; ++i)
      m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
           std::to_string(i) + "\r\n\r\n";
    m += "--b" + std::to_string(levels) + "\r\n\r\ndeepest\r\n";
    if (closed)
      for (int i = levels; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
    cases.emplace_back(closed ? "deep nesting, closed" : "deep nesting, unclosed", m);
  }
  // TNEF streams: the signature and then random attribute records
  for (int n = 0; n < 200; ++n) {
    string stream("\x78\x9f\x3e\x22\x01\x00", 6);
    for (size_t r = 1 + mutator.below(6); r > 0; --r) {
      static const uint16_t ids[] = {0x9002, 0x8010, 0x800F, 0x9005, 0x0001};
      string rec(1, static_cast<char>(mutator.below(4)));  // level 0..3
      uint32_t attribute = ids[mutator.below(5)];
      uint32_t length = mutator.below(3) == 0
                            ? 0xFFFFFFF0u + static_cast<uint32_t>(mutator.below(16))
                            : static_cast<uint32_t>(mutator.below(64));
      for (int i = 0; i < 4; ++i) rec += static_cast<char>((attribute >> (8 * i)) & 0xff);
      for (int i = 0; i < 4; ++i) rec += static_cast<char>((length >> (8 * i)) & 0xff);
      rec += mutator.random_bytes(length < 64 ? length : 32, false);
      rec += string(mutator.below(3), '\0');
      stream += rec;
    }
    cases.emplace_back("random TNEF records " + std::to_string(n), tnef_message(stream));
  }
  // a top-level body of one line far longer than a part file
  cases.emplace_back(
      "one line over the part-file limit",
      "Subject: long\r\n\r\n" + string(static_cast<size_t>(CMIME_PART_LIMIT) + 10, 'x') + "\r\n");

  for (const auto &[label, input] : cases) {
    string fault = parse_and_check(dir, input);
    if (!fault.empty()) report(label, input, fault);
  }
}

TEST(CmimeFuzz, CheckReportsAFileLeftBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const string seed = builtin_seeds()[1];
  EXPECT_EQ(parse_and_check(dir, seed), "");
  EXPECT_EQ(parse_and_check(dir, seed, "torvmime_planted"),
            " | unlisted file left: torvmime_planted");
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

// Replays the files named in TORVANE_FUZZ_REPLAY (FILE[:FILE...]), for
// instance an input saved by a failure above; without it, the built-in seeds.
TEST(CmimeFuzz, Replay) {
  vector<std::pair<string, string>> inputs;
  const char *list = getenv("TORVANE_FUZZ_REPLAY");
  if (list != nullptr && *list != '\0') {
    std::stringstream paths(list);
    string path;
    while (std::getline(paths, path, ':'))
      if (!path.empty()) inputs.emplace_back(path, read_file(path));
  } else {
    vector<string> seeds = builtin_seeds();
    for (size_t n = 0; n < seeds.size(); ++n)
      inputs.emplace_back("built-in seed " + std::to_string(n), seeds[n]);
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const auto &[label, input] : inputs) {
    SCOPED_TRACE(label);
    EXPECT_EQ(parse_and_check(dir, input), "");
  }
}

}  // namespace

#ifdef TORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TempDir dir;
  string fault = parse_and_check(dir, string(reinterpret_cast<const char *>(data), size));
  if (!fault.empty()) {
    std::fprintf(stderr, "check failed: %s\n", fault.c_str());
    abort();
  }
  return 0;
}
#endif
