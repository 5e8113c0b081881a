// Tests of cmime_parse_tnef: TNEF streams built here record by record, and
// the TNEF files of the shared corpus checked against the attachments that
// Debian's tnef program extracts from them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

using std::string_literals::operator""s;

// ---- building TNEF streams -------------------------------------------------

constexpr uint32_t att_rend_data = 0x00069002;  // attAttachRendData, atpByte
constexpr uint32_t att_title = 0x00018010;      // attAttachTitle, atpString
constexpr uint32_t att_data = 0x0006800F;       // attAttachData, atpByte
constexpr uint32_t att_modified = 0x00038013;   // attAttachModifyDate, skipped
constexpr uint32_t att_version = 0x00089006;    // attTnefVersion (message level)
constexpr uint32_t att_subject = 0x00018004;    // attSubject (message level)

void put_le(std::string &out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A TNEF stream: signature, legacy key, then records with real checksums.
struct tnef_builder {
  std::string bytes;

  tnef_builder() {
    put_le(bytes, 0x223E9F78, 4);
    put_le(bytes, 0x0001, 2);
  }
  // One record whose length field says `length` (normally data.size()).
  tnef_builder &record(int level, uint32_t attribute, const std::string &data, uint64_t length) {
    bytes += static_cast<char>(level);
    put_le(bytes, attribute, 4);
    put_le(bytes, length, 4);
    bytes += data;
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    put_le(bytes, sum & 0xFFFF, 2);
    return *this;
  }
  tnef_builder &record(int level, uint32_t attribute, const std::string &data) {
    return record(level, attribute, data, data.size());
  }
  tnef_builder &message(uint32_t attribute, const std::string &data) {
    return record(1, attribute, data);
  }
  tnef_builder &attach(uint32_t attribute, const std::string &data) {
    return record(2, attribute, data);
  }
  tnef_builder &rend() { return attach(att_rend_data, std::string(14, '\x01')); }
  tnef_builder &title(const std::string &name) { return attach(att_title, name + '\0'); }
  tnef_builder &data(const std::string &content) { return attach(att_data, content); }
  // A whole attachment in the usual order.
  tnef_builder &file(const std::string &name, const std::string &content) {
    return rend().title(name).data(content).attach(att_modified, std::string(14, '\x02'));
  }
};

// ---- running the walk in a real temporary directory --------------------------

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string text_of(xml_node *n) {
  return (n != nullptr && n->data != nullptr)
             ? std::string(n->data->buffer, static_cast<size_t>(n->data->length))
             : "";
}

std::vector<xml_node *> children(xml_node *n, const char *name) {
  std::vector<xml_node *> out;
  cxml_node_iterate(nullptr, n);
  for (xml_node *c = cxml_node_next(nullptr, n, name); c != nullptr;
       c = cxml_node_next(nullptr, n, name))
    out.push_back(c);
  return out;
}

// One `file` of the TNEF sub.
struct attachment {
  bool named = false;
  std::string name;
  int name_count = 0;  // `name` attributes on the element
  std::vector<std::string> parts;
  std::string content;  // the part files concatenated in tempname order
};

// The `file` elements carry no attribute but `name`, so the number of
// attributes is the number of `name` attributes.
int attribute_count(xml_node *n) { return static_cast<int>(cxml_node_attribute_count(nullptr, n)); }

class tnef_run {
 public:
  tnef_run() {
    dir_ = temp_.path();
    tmpl_ = spool_open(nullptr, (dir_ + torvane_test::kSeparator).c_str());
    node_ = cxml_node_create(nullptr, nullptr, "email", 5);
  }
  ~tnef_run() {
    cxml_node_destroy(nullptr, &node_);
    spool_destroy(&tmpl_);
  }
  tnef_run(const tnef_run &) = delete;
  tnef_run &operator=(const tnef_run &) = delete;

  const std::string &dir() const { return dir_; }
  void set_spool(const std::string &dir) {
    spool_destroy(&tmpl_);
    tmpl_ = spool_open(nullptr, dir.c_str());
  }

  // Parses `stream` (stored in the directory first, as the body parser does).
  int parse(const std::string &stream) {
    std::string path = dir_ + torvane_test::kSeparator + "stream.tnef";
    spill(path, stream);
    return parse_file(path);
  }
  int parse_file(const std::string &path) {
    cfile *f = cfile_open(path.c_str(), O_RDONLY);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return -2;
    // The stream on its own: no message whose header text its titles share.
    cmime_parse_context ctx{nullptr, tmpl_, nullptr, &made_, 0};
    ctx.header_text_left = INT64_MAX;
    int result = cmime_parse_tnef(&ctx, &f, node_);
    cfile_destroy(&f);
    return result;
  }

  // Removes the part files the parses made.
  void remove_parts() { spool_parts_remove(nullptr, &made_); }
  xml_node *node() const { return node_; }
  xml_node *sub() const { return cxml_node_get(nullptr, node_, "email", "sub", nullptr); }
  size_t sub_count() const { return children(node_, "sub").size(); }

  std::vector<attachment> files() const {
    std::vector<attachment> out;
    for (xml_node *f : children(sub(), "file")) {
      attachment a;
      const char *name = cxml_node_getattribute(nullptr, f, "name");
      a.named = name != nullptr;
      a.name = name != nullptr ? name : "";
      a.name_count = attribute_count(f);
      for (xml_node *t : children(f, "tempname")) {
        a.parts.push_back(text_of(t));
        a.content += slurp(text_of(t));
      }
      out.push_back(a);
    }
    return out;
  }
  std::vector<std::string> filenames() const {
    std::vector<std::string> out;
    for (xml_node *d : children(sub(), "content-disposition"))
      out.push_back(text_of(cxml_node_get(nullptr, d, "content-disposition", "filename", nullptr)));
    return out;
  }
  // Part files on disk, apart from the stream.
  std::set<std::string> files_on_disk() const {
    std::set<std::string> out;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind(torvane_test::kPartFilePrefix, 0) == 0)
        out.insert(dir_ + torvane_test::kSeparator + e->d_name);
    closedir(d);
    return out;
  }
  std::set<std::string> listed() const {
    std::set<std::string> out;
    for (const attachment &a : files()) out.insert(a.parts.begin(), a.parts.end());
    return out;
  }

 private:
  torvane_test::TempDir temp_{"cmime_tnef"};
  std::string dir_;
  spool *tmpl_ = nullptr;
  spool_parts made_;
  xml_node *node_ = nullptr;
};

std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// ---- attachments, names and data ---------------------------------------------

TEST(cmime_parse_tnef, two_attachments_with_titles_and_data) {
  const std::string one = "first attachment\r\n"s + '\0' + "\xFF\x01 binary";
  const std::string two = pattern_bytes(20000, 2);
  tnef_builder b;
  b.message(att_version, "\x00\x00\x01\x00"s).message(att_subject, "Report\0"s);
  b.file("report.txt", one).file("data.bin", two);
  tnef_run run;
  ASSERT_EQ(run.parse(b.bytes), CMIME_OK);
  ASSERT_EQ(run.sub_count(), 1u);
  std::vector<attachment> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "report.txt");
  EXPECT_EQ(files[1].name, "data.bin");
  EXPECT_EQ(files[0].parts.size(), 1u);
  EXPECT_EQ(files[1].parts.size(), 1u);
  EXPECT_EQ(files[0].content, one);
  EXPECT_EQ(files[1].content, two);
  EXPECT_EQ(run.filenames(), (std::vector<std::string>{"report.txt", "data.bin"}));
  EXPECT_EQ(run.files_on_disk(), run.listed());
}

// Attachments missing one of their records, and records out of order.
struct shape_case {
  const char *name;
  tnef_builder stream;
  std::vector<std::string> want_names;  // "-" for a file without name
  std::vector<std::string> want_contents;
  std::vector<std::string> want_filenames;
};

std::vector<shape_case> shape_cases() {
  std::vector<shape_case> cases;
  cases.push_back({"no_title", tnef_builder().rend().data("abc"), {"-"}, {"abc"}, {}});
  cases.push_back(
      {"no_data", tnef_builder().rend().title("msg.eml"), {"msg.eml"}, {""}, {"msg.eml"}});
  cases.push_back({"title_before_any_attachment",
                   tnef_builder().title("orphan").rend().data("x"),
                   {"-"},
                   {"x"},
                   {"orphan"}});
  cases.push_back({"data_before_any_attachment",
                   tnef_builder().data("lost").file("a", "kept"),
                   {"a"},
                   {"kept"},
                   {"a"}});
  cases.push_back({"data_before_title",
                   tnef_builder().rend().data("d1").title("late.txt"),
                   {"late.txt"},
                   {"d1"},
                   {"late.txt"}});
  cases.push_back({"two_data_records_append",
                   tnef_builder().rend().title("t").data("12").data("34"),
                   {"t"},
                   {"1234"},
                   {"t"}});
  cases.push_back(
      {"empty_title", tnef_builder().rend().attach(att_title, "").data("z"), {""}, {"z"}, {""}});
  cases.push_back({"title_zero_inside",
                   tnef_builder().rend().attach(att_title, "ab\0cd\0"s).data("z"),
                   {"ab"},
                   {"z"},
                   {"ab\0cd"s}});
  cases.push_back({"level_3_ends_walk",
                   tnef_builder().file("a", "1").record(3, att_data, "x").file("b", "2"),
                   {"a"},
                   {"1"},
                   {"a"}});
  cases.push_back({"level_0_ends_walk",
                   tnef_builder().file("a", "1").record(0, att_data, "x").file("b", "2"),
                   {"a"},
                   {"1"},
                   {"a"}});
  cases.push_back({"no_attachments", tnef_builder().message(att_subject, "s\0"s), {}, {}, {}});
  // A second title of one attachment does not give the file a second name:
  // the first stays; each title still makes its content-disposition.
  cases.push_back({"duplicate_title",
                   tnef_builder().rend().title("first.doc").title("second.doc").data("q"),
                   {"first.doc"},
                   {"q"},
                   {"first.doc", "second.doc"}});
  // A title longer than a header field may be is cut there; the records
  // after it are still read.
  const std::string longest(static_cast<size_t>(CMIME_MAX_FIELD_LENGTH), 't');
  cases.push_back({"title_longer_than_a_field",
                   tnef_builder().rend().title(longest + "tail").data("z"),
                   {longest},
                   {"z"},
                   {longest}});
  return cases;
}

void PrintTo(const shape_case &c, std::ostream *os) { *os << c.name; }

class tnef_shape : public testing::TestWithParam<shape_case> {};

TEST_P(tnef_shape, describes_what_the_records_say) {
  const shape_case &c = GetParam();
  tnef_run run;
  ASSERT_EQ(run.parse(c.stream.bytes), CMIME_OK);
  std::vector<attachment> files = run.files();
  std::vector<std::string> names, contents;
  for (const attachment &a : files) {
    names.push_back(a.named ? a.name : "-");
    contents.push_back(a.content);
    EXPECT_EQ(a.parts.size(), 1u);
    EXPECT_EQ(a.name_count, a.named ? 1 : 0);
  }
  EXPECT_EQ(names, c.want_names);
  EXPECT_EQ(contents, c.want_contents);
  EXPECT_EQ(run.filenames(), c.want_filenames);
  EXPECT_EQ(run.files_on_disk(), run.listed());
}

INSTANTIATE_TEST_SUITE_P(records, tnef_shape, testing::ValuesIn(shape_cases()),
                         [](const testing::TestParamInfo<shape_case> &i) {
                           return std::string(i.param.name);
                         });

// Streams that are not TNEF leave one empty sub and no part file.
TEST(cmime_parse_tnef, not_tnef_leaves_empty_sub) {
  const std::string cases[] = {"", "\x78\x9F\x3E"s, "\x78\x9F\x3E\x23"s + std::string(40, 'a'),
                               "base64 text that was not base64\r\n"};
  for (const std::string &stream : cases) {
    SCOPED_TRACE(testing::PrintToString(stream));
    tnef_run run;
    ASSERT_EQ(run.parse(stream), CMIME_OK);
    ASSERT_EQ(run.sub_count(), 1u);
    xml_node *sub = run.sub();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(cxml_node_child_count(nullptr, sub), 0u);
    EXPECT_TRUE(run.files_on_disk().empty());
  }
}

TEST(cmime_parse_tnef, no_stream_adds_nothing) {
  tnef_run run;
  spool_owner tmpl = make_spool("/tmp/");
  spool_parts made;
  cmime_parse_context ctx{nullptr, tmpl.get(), nullptr, &made, 0};
  EXPECT_EQ(cmime_parse_tnef(&ctx, nullptr, run.node()), CMIME_OK);
  cfile *none = nullptr;
  EXPECT_EQ(cmime_parse_tnef(&ctx, &none, run.node()), CMIME_OK);
  EXPECT_EQ(run.sub_count(), 0u);
}

// Data beyond the part-file limit goes on in further part files, listed in
// order; a part file exceeds the limit by one copy of at most 8192 bytes.
TEST(cmime_parse_tnef, large_attachment_spans_part_files) {
  const std::string big = pattern_bytes(2 * 1048580 + 300000, 5);
  tnef_run run;
  ASSERT_EQ(run.parse(tnef_builder().file("big.iso", big).file("small", "s").bytes), CMIME_OK);
  std::vector<attachment> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[0].parts.size(), 3u);
  EXPECT_EQ(files[0].content, big);
  for (const std::string &p : files[0].parts) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_LE(st.st_size, CMIME_PART_LIMIT + 8192);
  }
  EXPECT_EQ(files[1].content, "s");
  EXPECT_EQ(run.files_on_disk(), run.listed());
}

// ---- lengths beyond the stream, truncated streams ------------------------------

// A record claiming more bytes than the stream holds ends the walk; what came
// before stays described, nothing after it is read. Attachment data is kept
// as far as the stream holds it.
struct overlong_case {
  const char *name;
  int level;
  uint32_t attribute;
  uint64_t length;
  bool takes_rest;  // attachment data: copied as far as the stream goes
};

const overlong_case overlong_cases[] = {
    {"title_max", 2, att_title, 0xFFFFFFFF, false},
    {"title_just_over", 2, att_title, 0, false},
    {"title_2g", 2, att_title, 0x80000000, false},
    {"rend_max", 2, att_rend_data, 0xFFFFFFFF, false},
    {"other_max", 2, att_modified, 0xFFFFFFFF, false},
    {"message_max", 1, att_subject, 0xFFFFFFFF, false},
    {"data_max", 2, att_data, 0xFFFFFFFF, true},
    {"data_just_over", 2, att_data, 0, true},
};

void PrintTo(const overlong_case &c, std::ostream *os) { *os << c.name; }

class tnef_overlong : public testing::TestWithParam<overlong_case> {};

TEST_P(tnef_overlong, ends_the_walk) {
  const overlong_case &c = GetParam();
  tnef_builder b;
  b.file("a", "1").rend();
  // The overlong record sits after a second attachment's start; the stream
  // goes on with "tail-bytes" and a whole further attachment that must not
  // be seen, since it lies inside the claimed length.
  std::string tail = "tail-bytes";
  std::string after = tnef_builder().file("c", "3").bytes.substr(6);
  size_t rest = tail.size() + 2 + after.size();  // what the stream still holds after the length
  uint64_t length = c.length != 0 ? c.length : rest + 1;
  b.bytes += static_cast<char>(c.level);
  put_le(b.bytes, c.attribute, 4);
  put_le(b.bytes, length, 4);
  b.bytes += tail + "\x00\x00"s + after;
  tnef_run run;
  ASSERT_EQ(run.parse(b.bytes), CMIME_OK);
  std::vector<std::string> names, contents;
  for (const attachment &a : run.files()) {
    names.push_back(a.named ? a.name : "-");
    contents.push_back(a.content);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "-"}));
  std::string want_second = c.takes_rest ? tail + "\x00\x00"s + after : "";
  EXPECT_EQ(contents, (std::vector<std::string>{"1", want_second}));
  EXPECT_EQ(run.filenames(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(run.files_on_disk(), run.listed());
}

INSTANTIATE_TEST_SUITE_P(lengths, tnef_overlong, testing::ValuesIn(overlong_cases),
                         [](const testing::TestParamInfo<overlong_case> &i) {
                           return std::string(i.param.name);
                         });

// Every prefix of a well-formed stream parses; what it describes is a prefix
// of the full result: no more files, each file's bytes a prefix of its data.
TEST(cmime_parse_tnef, every_truncation_describes_a_prefix) {
  const std::string d1 = pattern_bytes(300, 1), d2 = "second";
  tnef_builder b;
  b.message(att_version, "\x00\x00\x01\x00"s).file("one.bin", d1).file("two.txt", d2);
  const std::string want_contents[] = {d1, d2};
  const std::string want_names[] = {"one.bin", "two.txt"};
  for (size_t cut = 0; cut <= b.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    tnef_run run;
    ASSERT_EQ(run.parse(b.bytes.substr(0, cut)), CMIME_OK);
    std::vector<attachment> files = run.files();
    ASSERT_LE(files.size(), 2u);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(want_contents[i].compare(0, files[i].content.size(), files[i].content), 0);
      if (files[i].named) {
        EXPECT_EQ(files[i].name, want_names[i]);
      }
    }
    std::vector<std::string> fn = run.filenames();
    ASSERT_LE(fn.size(), files.size());
    for (size_t i = 0; i < fn.size(); ++i) EXPECT_EQ(fn[i], want_names[i]);
    EXPECT_EQ(run.files_on_disk(), run.listed());
    if (cut == b.bytes.size()) {
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[1].content, d2);
    }
  }
}

// Damaged streams (bytes overwritten at random places, a fixed seed) parse
// without a fault (the sanitizer build watches every read): every part file
// made is listed, and the attachments never hold more bytes than the stream.
TEST(cmime_parse_tnef, damaged_streams_parse) {
  tnef_builder b;
  b.message(att_version, "\x00\x00\x01\x00"s)
      .file("one.bin", pattern_bytes(700, 4))
      .file("two.txt", "second");
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  for (int round = 0; round < 300; ++round) {
    std::string damaged = b.bytes;
    for (int k = 0; k < 3; ++k)
      damaged[6 + next() % (damaged.size() - 6)] = static_cast<char>(next());
    SCOPED_TRACE("round " + std::to_string(round));
    tnef_run run;
    ASSERT_EQ(run.parse(damaged), CMIME_OK);
    EXPECT_EQ(run.files_on_disk(), run.listed());
    size_t total = 0;
    for (const attachment &a : run.files()) total += a.content.size();
    EXPECT_LE(total, damaged.size());
  }
}

// ---- part files that cannot be made or written ----------------------------------

TEST(cmime_parse_tnef, part_file_not_created_fails) {
#ifdef _WIN32
  GTEST_SKIP() << "_tempnam falls back to another folder when the one named is missing";
#else
  tnef_run run;
  run.set_spool(run.dir() + "/missing/");
  EXPECT_EQ(run.parse(tnef_builder().file("a", "1").bytes), CMIME_FAILED);
  EXPECT_TRUE(run.files_on_disk().empty());
  // A stream without attachments needs no part file and still succeeds.
  tnef_run plain;
  plain.set_spool(plain.dir() + "/missing/");
  EXPECT_EQ(plain.parse(tnef_builder().message(att_subject, "s\0"s).bytes), CMIME_OK);
#endif
}

// A write that fails for real (the file-size limit: EFBIG) fails the walk,
// whether it shows at a write or only when the buffered bytes are written
// out at the close. The part files already made are all listed, so the
// parse that gives up the message can remove every one of them.
struct write_failure_case {
  const char *name;
  size_t data_size;
  long file_limit;
};

const write_failure_case write_failure_cases[] = {
    {"at_a_write", 200000, 100000},
    {"at_the_close", 5000, 1000},
};

void PrintTo(const write_failure_case &c, std::ostream *os) { *os << c.name; }

class tnef_write_failure : public testing::TestWithParam<write_failure_case> {};

TEST_P(tnef_write_failure, fails_the_walk) {
#ifdef _WIN32
  GTEST_SKIP() << "needs RLIMIT_FSIZE and SIGXFSZ";
#else
  const write_failure_case &c = GetParam();
  const std::string stream =
      tnef_builder().file("a", "1").file("b", pattern_bytes(c.data_size, 3)).bytes;
  tnef_run run;
  std::string path = run.dir() + "/stream.tnef";
  spill(path, stream);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(c.file_limit);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int result = run.parse_file(path);
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(result, CMIME_FAILED);
  std::set<std::string> on_disk = run.files_on_disk();
  EXPECT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk, run.listed());
  run.remove_parts();
  EXPECT_TRUE(run.files_on_disk().empty());
#endif
}

INSTANTIATE_TEST_SUITE_P(limits, tnef_write_failure, testing::ValuesIn(write_failure_cases),
                         [](const testing::TestParamInfo<write_failure_case> &i) {
                           return std::string(i.param.name);
                         });

// ---- through the whole parse -----------------------------------------------------

std::string base64(const std::string &in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    if (out.size() % 78 == 76) out += "\r\n";
  }
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 |
                 (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out + "\r\n";
}

[[maybe_unused]] std::string tnef_message(const std::string &stream) {
  return "Subject: t\r\nContent-Type: multipart/mixed; boundary=XYZ\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
         "--XYZ\r\nContent-Type: application/ms-tnef\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(stream) + "--XYZ--\r\n";
}

#ifndef _WIN32
// Lowest descriptor number that is free now.
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}
#endif

// The TNEF attachments of a multipart part through the whole parse, and a
// part file that cannot be made for an attachment: with one descriptor to
// spare, the text part's file and then the stream file can be made, the
// attachment's cannot. The message is then given up and no part file stays
// behind, the text part's and the stream's included; the same limit with a
// stream without attachments shows that it is the attachment that failed.
struct whole_case {
  const char *name;
  bool with_attachment;
  bool starve;
};

const whole_case whole_cases[] = {
    {"normal", true, false},
    {"no_descriptor_for_attachment", true, true},
    {"no_attachment_same_limit", false, true},
};

void PrintTo(const whole_case &c, std::ostream *os) { *os << c.name; }

class tnef_whole_parse : public testing::TestWithParam<whole_case> {};

TEST_P(tnef_whole_parse, keeps_or_gives_up_the_message) {
#ifdef _WIN32
  GTEST_SKIP() << "needs RLIMIT_NOFILE";
#else
  const whole_case &c = GetParam();
  const std::string content = pattern_bytes(3000, 9);
  tnef_builder stream;
  if (c.with_attachment) stream.file("x.pdf", content);
  tnef_run run;
  std::string path = run.dir() + "/message";
  spill(path, tnef_message(stream.bytes));
  cfile *f = cfile_open(path.c_str(), O_RDONLY);
  ASSERT_NE(f, nullptr);
  spool_owner where = make_spool(run.dir() + "/");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (c.starve) {
    struct rlimit few = old;
    few.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  }
  spool_parts made;
  xml_node *email = cmime_file_parse(nullptr, &f, where.get(), &made);
  setrlimit(RLIMIT_NOFILE, &old);
  cfile_destroy(&f);
  if (c.with_attachment && c.starve) {
    EXPECT_EQ(email, nullptr);
    EXPECT_TRUE(run.files_on_disk().empty());
    cxml_node_destroy(nullptr, &email);
    return;
  }
  ASSERT_NE(email, nullptr);
  std::vector<xml_node *> parts = children(email, "sub");
  ASSERT_EQ(parts.size(), 2u);
  xml_node *tnef_sub = cxml_node_get(nullptr, parts[1], "sub", "sub", nullptr);
  ASSERT_NE(tnef_sub, nullptr);
  EXPECT_EQ(cxml_node_get(nullptr, parts[1], "sub", "file", nullptr), nullptr);
  std::vector<xml_node *> files = children(tnef_sub, "file");
  ASSERT_EQ(files.size(), c.with_attachment ? 1u : 0u);
  if (c.with_attachment) {
    EXPECT_STREQ(cxml_node_getattribute(nullptr, files[0], "name"), "x.pdf");
    xml_node *tempname = cxml_node_get(nullptr, files[0], "file", "tempname", nullptr);
    EXPECT_EQ(slurp(text_of(tempname)), content);
  }
  // The text part's file and the attachment's; the stream file is gone.
  EXPECT_EQ(run.files_on_disk().size(), c.with_attachment ? 2u : 1u);
  spool_parts_remove(nullptr, &made);
  cxml_node_destroy(nullptr, &email);
#endif
}

INSTANTIATE_TEST_SUITE_P(cases, tnef_whole_parse, testing::ValuesIn(whole_cases),
                         [](const testing::TestParamInfo<whole_case> &i) {
                           return std::string(i.param.name);
                         });

// ---- the corpus against Debian's tnef ------------------------------------------

std::string corpus_dir() { return TORVANE_CORPUS; }

std::vector<std::string> corpus_files() {
  std::vector<std::string> out;
  for (const char *sub : {"tnef-project", "mimekit/tnef", "tnefparse", "ytnef"}) {
    std::string dir = corpus_dir() + "/" + sub;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      std::string path = dir + "/" + name;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool tnef = name.size() > 5 && name.substr(name.size() - 5) == ".tnef";
      // ytnef keeps its two streams without the suffix.
      if (tnef || std::string(sub) == "ytnef") out.push_back(path);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(cmime_parse_tnef_corpus, every_file_parses) {
  std::vector<std::string> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    tnef_run run;
    ASSERT_EQ(run.parse_file(path), CMIME_OK);
    EXPECT_EQ(run.sub_count(), 1u);
    EXPECT_EQ(run.files_on_disk(), run.listed());
  }
}

// What Debian's tnef extracts from a file: its exit status and the files it
// wrote, by name. Checksums are not verified by the walk, so the oracle runs
// with -K (a bad checksum is only a warning) to compare like with like.
struct oracle_result {
  int status = -1;
  std::map<std::string, std::string> files;  // name -> bytes
};

#ifndef _WIN32
oracle_result run_oracle(const std::string &path, const std::string &out) {
  oracle_result r;
  mkdir(out.c_str(), 0700);
  std::string command =
      "tnef -K -C '" + out + "' --number-backups -f '" + path + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  DIR *d = opendir(out.c_str());
  if (d == nullptr) return r;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") r.files[name] = slurp(out + "/" + name);
  }
  closedir(d);
  return r;
}

bool have_oracle() { return std::system("tnef --version >/dev/null 2>&1") == 0; }
#endif

// How one extracted attachment compares with the oracle's file.
enum class agree {
  same,     // same name, same bytes
  renamed,  // same bytes; torvane names the file by its attAttachTitle (an
            // 8.3 name, or none), the oracle by the long file name among the
            // attachment's MAPI properties (or a default name)
  mapi,     // no attAttachData content: the attachment is an embedded object
            // whose content only the MAPI properties carry, which the walk
            // skips; torvane's file holds the attAttachData bytes (of the size
            // given), the oracle's the object
};

struct corpus_attachment {
  const char *ours;    // torvane's name; nullptr for a file without name
  const char *oracle;  // the oracle's file name
  agree how;
  size_t mapi_size;  // for agree::mapi: size of the attAttachData record
};

// Repairs applied to the oracle's copy of a file whose damage makes the
// oracle stop before the walk does: the walk ends at the garbage or at the
// missing checksum and keeps what came before, which is what the repaired
// copy holds.
struct oracle_repair {
  size_t cut_at = 0;   // keep only this many bytes (0: all)
  std::string append;  // bytes added at the end
};

struct corpus_case {
  const char *file;                            // base name
  std::vector<corpus_attachment> attachments;  // in stream order
  oracle_repair repair;
};

const std::vector<corpus_case> &corpus_cases() {
  static const std::vector<corpus_case> cases = {
      {"MAPI_ATTACH_DATA_OBJ.tnef",
       {{nullptr, "VIA_Nytt_1402.doc", agree::mapi, 0},
        {nullptr, "VIA_Nytt_1402.pdf", agree::mapi, 0},
        {nullptr, "VIA_Nytt_14021.htm", agree::mapi, 0}},
       {}},
      {"MAPI_OBJECT.tnef", {{"Untitled_Attachment", "Untitled_Attachment", agree::mapi, 0}}, {}},
      {"attachments.tnef",
       {{"ZAPPA_~2.JPG", "zappa_av1.jpg", agree::renamed, 0},
        {"bookmark.htm", "bookmark.htm", agree::same, 0}},
       {}},
      {"winmail.dat",
       {{"ZAPPA_~2.JPG", "zappa_av1.jpg", agree::renamed, 0},
        {"bookmark.htm", "bookmark.htm", agree::same, 0}},
       {}},
      {"body.tnef", {}, {}},
      {"rtf.tnef", {}, {}},
      {"triples.tnef", {}, {}},
      {"multi-name-property.tnef", {}, {}},
      {"garbage-at-end.tnef", {}, {}},
      {"ytnef-oob-TNEFVersion-SwapWord", {}, {}},
      {"christmas.tnef",
       {{"KITTEN~1.JPG", "kitten-playing-with-a-christmas-tree.jpg", agree::renamed, 0},
        {"Untitled Attachment", "Untitled Attachment", agree::mapi, 89},
        {"Untitled Attachment", "Untitled Attachment.1", agree::mapi, 89}},
       {}},
      {"data-before-name.tnef",
       {{"AUTOEXEC.BAT", "AUTOEXEC.BAT", agree::same, 0},
        {"CONFIG.SYS", "CONFIG.SYS", agree::same, 0},
        {"boot.ini", "boot.ini", agree::same, 0}},
       {}},
      {"long-filename.tnef", {{"ALLPRO~1.DAT", "allproductsmar2000.dat", agree::renamed, 0}}, {}},
      // Three titles here are a lone zero byte: an empty name.
      {"missing-filenames.tnef",
       {{"generpts.src", "generpts.src", agree::same, 0},
        {"", "TechlibDEC99.doc", agree::renamed, 0},
        {"", "TechlibDEC99-JAN00.doc", agree::renamed, 0},
        {"", "TechlibNOV99.doc", agree::renamed, 0}},
       {}},
      {"multi-value-attribute.tnef",
       {{"208225~1.mp3", "208225__5_seconds__Voice_Mail.mp3", agree::renamed, 0}},
       {}},
      {"one-file.tnef", {{"AUTHORS", "AUTHORS", agree::same, 0}}, {}},
      {"two-files.tnef",
       {{"AUTHORS", "AUTHORS", agree::same, 0}, {"README", "README", agree::same, 0}},
       {}},
      {"unicode-mapi-attr-name.tnef",
       {{"spaconsole2.cfg", "spaconsole2.cfg", agree::same, 0},
        {"image001.png", "image001.png", agree::same, 0},
        {"image002.png", "image002.png", agree::same, 0},
        {"image003.png", "image003.png", agree::same, 0}},
       {}},
      {"unicode-mapi-attr.tnef", {{"example.dat", "example.dat", agree::same, 0}}, {}},
      {"winmail.tnef",
       {{"Untitled Attachment", "Untitled Attachment", agree::mapi, 0},
        {"Untitled Attachment", "Untitled Attachment.1", agree::mapi, 0}},
       {}},
      // A level byte of 75 at 49862 ends the walk (the oracle aborts there).
      {"panic.tnef",
       {{"image001.jpg", "image001.jpg", agree::same, 0},
        {"image002.jpg", "image002.jpg", agree::same, 0},
        {"image003.png", "image003.png", agree::same, 0}},
       {49862, ""}},
      {"IPM-DistList.tnef", {{"Untitled Attachment", "Untitled Attachment", agree::mapi, 89}}, {}},
      // The last record lacks its checksum (the oracle stops with an error).
      {"bad_checksum.tnef", {{"image001.png", "image001.png", agree::same, 0}}, {0, "\0\0"s}},
      {"duplicate_filename.tnef",
       {{nullptr, "file_abcdefgh.txt", agree::mapi, 0},
        {nullptr, "file_abcdefgh.txt.1", agree::mapi, 0},
        {nullptr, "VIA_Nytt_14021.htm", agree::mapi, 0}},
       {}},
      {"minimal_attachment.tnef", {{nullptr, "tnef-tmp", agree::renamed, 0}}, {}},
      {"umlaut.tnef",
       {{"TBZPAR~1.JPG", "TBZ PARIV GmbH.jpg", agree::renamed, 0},
        {"image003.jpg", "image003.jpg", agree::same, 0},
        {"UMLAUT~1.TXT", "UmlautAnhang-\xE4\xFC\xF6.txt", agree::renamed, 0}},
       {}},
  };
  return cases;
}

[[maybe_unused]] const corpus_case *find_case(const std::string &path) {
  std::string base = path.substr(path.rfind('/') + 1);
  for (const corpus_case &c : corpus_cases())
    if (base == c.file) return &c;
  return nullptr;
}

// Every corpus file against the oracle, case by case; the table above holds
// each deliberate difference.
TEST(cmime_parse_tnef_corpus, matches_the_oracle) {
#ifdef _WIN32
  GTEST_SKIP() << "compares with Debian's tnef program";
#else
  std::vector<std::string> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "corpus not found at " << corpus_dir();
  if (!have_oracle()) GTEST_SKIP() << "Debian's tnef program is not installed";
  int identical = 0, with_attachments = 0, attachments = 0, same_bytes = 0, same_names = 0;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const corpus_case *c = find_case(path);
    ASSERT_NE(c, nullptr) << "corpus file without a case";
    tnef_run run;
    ASSERT_EQ(run.parse_file(path), CMIME_OK);
    std::string oracle_input = path;
    if (c->repair.cut_at != 0 || !c->repair.append.empty()) {
      std::string bytes = slurp(path);
      if (c->repair.cut_at != 0) bytes.resize(c->repair.cut_at);
      oracle_input = run.dir() + "/repaired";
      spill(oracle_input, bytes + c->repair.append);
    }
    oracle_result o = run_oracle(oracle_input, run.dir() + "/oracle");
    std::vector<attachment> ours = run.files();
    ASSERT_EQ(ours.size(), c->attachments.size());
    // The oracle writes nothing that the table does not account for.
    std::set<std::string> oracle_names;
    for (const auto &f : o.files) oracle_names.insert(f.first);
    std::set<std::string> table_names;
    for (const corpus_attachment &want : c->attachments) table_names.insert(want.oracle);
    EXPECT_EQ(oracle_names, table_names);
    bool all_same = true;
    for (size_t i = 0; i < ours.size(); ++i) {
      const corpus_attachment &want = c->attachments[i];
      SCOPED_TRACE(want.oracle);
      EXPECT_EQ(ours[i].named, want.ours != nullptr);
      if (want.ours != nullptr) {
        EXPECT_EQ(ours[i].name, want.ours);
      }
      auto oracle_file = o.files.find(want.oracle);
      ASSERT_NE(oracle_file, o.files.end());
      switch (want.how) {
        case agree::same:
          EXPECT_EQ(ours[i].name, oracle_file->first);
          [[fallthrough]];
        case agree::renamed:
          EXPECT_TRUE(ours[i].content == oracle_file->second) << "bytes differ from the oracle's";
          break;
        case agree::mapi:
          EXPECT_EQ(ours[i].content.size(), want.mapi_size);
          EXPECT_NE(ours[i].content, oracle_file->second);
          break;
      }
      all_same = all_same && want.how == agree::same;
      ++attachments;
      same_bytes += want.how != agree::mapi && ours[i].content == oracle_file->second;
      same_names += ours[i].name == oracle_file->first;
    }
    if (!ours.empty()) ++with_attachments;
    if (!ours.empty() && all_same) ++identical;
  }
  printf(
      "corpus: %zu files, %d with attachments, %d of them identical to the oracle; "
      "%d attachments: %d with the oracle's bytes, %d with its name\n",
      files.size(), with_attachments, identical, attachments, same_bytes, same_names);
#endif
}

}  // namespace
