// Unit tests of the file module, on real files in a temporary folder.
#include "support/cfile_internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/raii.h"
#include "test_support.h"

namespace {

using owned_file = cfile_owner;

using torvane_test::read_file;

class CfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + torvane_test::kSeparator + "" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }
  torvane_test::TempDir temp_{"cfile_test"};  // removed with all the test made in it
  std::string dir_;
};

// Every line of the file through the reader; each line is first peeked
// `peeks` times without consuming it, and every peek must agree.
std::vector<std::string> read_lines(cfile *f, const char *sep, int peeks = 0) {
  std::vector<std::string> lines;
  cstring_owner line(cstring_new(0));
  for (;;) {
    std::string first;
    for (int i = 0; i <= peeks; ++i) {
      cstring *got = cfile_getline_buffer(&f, sep, line.get());
      if (got == nullptr) {
        EXPECT_EQ(i, 0) << "a peeked line vanished";
        EXPECT_EQ(line->length, 0);
        return lines;
      }
      EXPECT_EQ(got, line.get());
      EXPECT_EQ(line->buffer[line->length], '\0');
      std::string text(line->buffer, static_cast<size_t>(line->length));
      if (i == 0) first = text;
      EXPECT_EQ(text, first) << "peek " << i << " of line " << lines.size();
    }
    cfile_getline_next(&f);
    lines.push_back(first);
  }
}

TEST_F(CfileTest, LineReaderSplitsAtSeparatorAndKeepsIt) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *sep;
    std::vector<std::string> want;
  } cases[] = {
      {"blank lines and unterminated last", "a\r\n\r\nb", "\r\n", {"a\r\n", "\r\n", "b"}},
      {"empty file", "", "\r\n", {}},
      {"bare LF is not a CR LF", "a\nb\r\n", "\r\n", {"a\nb\r\n"}},
      {"lone CR at end", "x\r", "\r\n", {"x\r"}},
      {"other separator", "one--two----", "--", {"one--", "two--", "--"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    owned_file f(cfile_open(write_file("lines", c.bytes).c_str(), O_RDONLY));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_lines(f.get(), c.sep), c.want);
  }
}

// Lines whose separators fall on and around the 8192-byte fill boundaries,
// including lines longer than two fills, read with and without peeking.
TEST_F(CfileTest, LinesAcrossBufferFillsComeBackWholeAndRepeat) {
  std::vector<std::vector<size_t>> layouts = {
      {8189},          {8190},          {8191},  {8192},  {8193},
      {16382},         {16383},         {16384}, {20000}, {8190, 8190, 8190},
      {0, 8191, 0, 3}, {30000, 1, 8192}};
  std::mt19937 rng(20261222);
  std::vector<size_t> random_layout;
  for (int i = 0; i < 400; ++i) random_layout.push_back(rng() % (i % 50 == 0 ? 20000 : 200));
  layouts.push_back(random_layout);
  for (const std::vector<size_t> &layout : layouts) {
    SCOPED_TRACE(::testing::PrintToString(
        std::vector<size_t>(layout.begin(), layout.begin() + std::min<size_t>(layout.size(), 4))));
    std::vector<std::string> want;
    std::string bytes;
    for (size_t i = 0; i < layout.size(); ++i) {
      std::string line(layout[i], static_cast<char>('a' + i % 26));
      line += "\r\n";
      bytes += line;
      want.push_back(line);
    }
    bytes += "tail";
    want.push_back("tail");
    std::string path = write_file("fills", bytes);
    for (int peeks : {0, 2}) {
      SCOPED_TRACE(peeks);
      owned_file f(cfile_open(path.c_str(), O_RDONLY));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(read_lines(f.get(), "\r\n", peeks), want);
    }
  }
}

// Every line of the file through the piece reader, each piece checked
// against the line it belongs to; each line is first looked at `peeks`
// times (whole, then rewound to its start once) without taking it.
std::vector<std::string> read_pieces(cfile *f, int peeks = 0) {
  std::vector<std::string> lines;
  cfile_line line{};
  while (cfile_line_get(&f, &line, 0)) {
    std::string first;
    for (int i = 0; i <= peeks; ++i) {
      if (i > 0 && !cfile_line_get(&f, &line, 0)) {
        ADD_FAILURE() << "a peeked line vanished";
        break;
      }
      std::string text;
      int64_t start = line.start;
      for (int pass = 0; pass < 2; ++pass) {
        std::string got;
        do {
          EXPECT_LE(line.length, CFILE_LINE_PIECE + 1);
          EXPECT_EQ(line.next, start + static_cast<int64_t>(got.size()) + line.length);
          got.append(line.data, static_cast<size_t>(line.length));
        } while (!line.last && cfile_line_more(&f, &line));
        if (pass == 0) text = got;
        EXPECT_EQ(got, text) << "second pass over line " << lines.size();
        cfile_line_rewind(&line, start);
        if (!cfile_line_more(&f, &line)) break;
      }
      if (i == 0) first = text;
      EXPECT_EQ(text, first) << "peek " << i << " of line " << lines.size();
    }
    cfile_line_next(&f, &line);
    lines.push_back(first);
  }
  EXPECT_EQ(line.length, 0);
  cfile_line_release(&line);
  return lines;
}

// The piece reader hands out the same lines as the whole-line reader, also
// where a CR LF straddles a fill or a line is longer than a piece.
TEST_F(CfileTest, PieceReaderAgreesWithTheLineReader) {
  const std::string piece_line(CFILE_LINE_PIECE - 1, 'p');
  const std::vector<std::string> files = {
      "",
      "a\r\n\r\nb",
      "lone CR\r in a line\r\nCR at the end\r",
      std::string(8191, 'x') + "\r\nafter a CR LF across the first fill\r\n",
      std::string(8190, 'x') + "\r\n" + std::string(8191, 'y') + "\r\r\n",
      std::string(CFILE_LINE_PIECE * 3 + 17, 'L') + "\r\nshort\r\n",
      piece_line + "\r\n" + piece_line + "\r" + "\n" + std::string(CFILE_LINE_PIECE, 'q') + "\r\n",
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    std::string path = write_file("pieces", files[i]);
    owned_file whole(cfile_open(path.c_str(), O_RDONLY));
    std::vector<std::string> want = read_lines(whole.get(), "\r\n");
    for (int peeks : {0, 1}) {
      SCOPED_TRACE(peeks);
      owned_file f(cfile_open(path.c_str(), O_RDONLY));
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(read_pieces(f.get(), peeks), want);
    }
  }
}

// Nested levels mix both readers on one record: a line left untaken by one
// comes back whole to the other, and taking it moves both on.
TEST_F(CfileTest, PieceReaderSharesThePositionWithTheLineReader) {
  std::string big(20000, 'b');
  owned_file f(
      cfile_open(write_file("mixed", "head\r\n" + big + "\r\n--end\r\ntail").c_str(), O_RDONLY));
  cfile *h = f.get();
  cstring_owner text(cstring_new(0));
  cfile_line line{};
  ASSERT_TRUE(cfile_line_get(&h, &line, 0));
  EXPECT_EQ(std::string(line.data, line.length), "head\r\n");
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", text.get()), nullptr);  // untaken: same line
  EXPECT_STREQ(text->buffer, "head\r\n");
  cfile_getline_next(&h);
  ASSERT_TRUE(cfile_line_get(&h, &line, 0));
  EXPECT_EQ(line.start, 6);
  EXPECT_TRUE(line.last);
  EXPECT_EQ(line.length, 20002);
  cfile_line_next(&h, &line);
  ASSERT_TRUE(cfile_line_get(&h, &line, 0));
  EXPECT_EQ(std::string(line.data, line.length), "--end\r\n");
  // Left untaken for the enclosing level, which reads it whole.
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", text.get()), nullptr);
  EXPECT_STREQ(text->buffer, "--end\r\n");
  cfile_getline_next(&h);
  ASSERT_TRUE(cfile_line_get(&h, &line, 0));
  EXPECT_EQ(std::string(line.data, line.length), "tail");
  EXPECT_TRUE(line.last);
  cfile_line_next(&h, &line);
  EXPECT_FALSE(cfile_line_get(&h, &line, 0));
  EXPECT_EQ(cfile_getline_buffer(&h, "\r\n", text.get()), nullptr);
  cfile_line_release(&line);
  EXPECT_EQ(line.scratch, nullptr);
}

// Runs of whole lines and single lines taken in turns hand out the file's
// bytes once each, in order: a run starts at the current line (an untaken
// line comes back in it), ends at the fill's last CR LF, and a line cut by
// the fill's end is left to the piece reader.
TEST_F(CfileTest, LineRunsTakeWholeLinesOfTheFill) {
  std::string content;
  std::mt19937 gen(7);
  while (content.size() < 4 * static_cast<size_t>(CFILE_BUFFER_SIZE)) {
    switch (gen() % 8) {
      case 0:
        content += std::string(CFILE_BUFFER_SIZE + 100, 'L') + "\r\n";  // longer than a fill
        break;
      case 1:
        content += "lone CR\r inside, bare LF\n inside\r\n";
        break;
      default:
        content += std::string(gen() % 200, static_cast<char>('a' + gen() % 26)) + "\r\n";
    }
  }
  content += "last line without its end";
  owned_file f(cfile_open(write_file("runs", content).c_str(), O_RDONLY));
  cfile *h = f.get();
  std::string got;
  cfile_line line{};
  for (int step = 0; step < 100000; ++step) {
    if (gen() % 5 == 0 && cfile_line_get(&h, &line, 0)) {  // looked at, left untaken
      EXPECT_EQ(line.start, static_cast<int64_t>(got.size()));
    }
    const char *data = nullptr;
    int64_t length = cfile_line_run(&h, &data);
    if (length > 0) {
      std::string run(data, static_cast<size_t>(length));
      ASSERT_EQ(run, content.substr(got.size(), run.size()));
      ASSERT_EQ(run.substr(run.size() - 2), "\r\n");
      cfile_state *st = h->state;
      std::string rest(data + length, static_cast<size_t>(st->read_end - (data + length)));
      EXPECT_EQ(rest.find("\r\n"), std::string::npos) << "a CR LF after the run";
      // Take all of it, some of its lines, or none.
      size_t take = 0;
      if (gen() % 3 != 0) {
        take = run.size();
      } else if (gen() % 2 == 0) {
        size_t end = run.find("\r\n", gen() % run.size());
        take = end + 2;
      }
      if (take > 0) {
        cfile_line_run_take(&h, static_cast<int64_t>(take));
        got += run.substr(0, take);
        continue;
      }
    }
    if (!cfile_line_get(&h, &line, 0)) break;
    EXPECT_EQ(line.start, static_cast<int64_t>(got.size()));
    do {
      got.append(line.data, static_cast<size_t>(line.length));
    } while (!line.last && cfile_line_more(&h, &line));
    cfile_line_next(&h, &line);
  }
  cfile_line_release(&line);
  EXPECT_TRUE(got == content) << "got " << got.size() << " bytes, want " << content.size();
  // A moved record has no current fill: nothing is handed out until a read.
  ASSERT_EQ(cfile_lseek(&h, 0, SEEK_SET), 0);
  const char *data = nullptr;
  EXPECT_EQ(cfile_line_run(&h, &data), 0);
  EXPECT_EQ(cfile_line_run(nullptr, &data), 0);
}

TEST_F(CfileTest, UnconsumedLineIsReadAgainAtItsOffset) {
  owned_file f(cfile_open(write_file("peek", "first\r\n--boundary\r\nrest\r\n").c_str(), O_RDONLY));
  cfile *h = f.get();
  cstring_owner line(cstring_new(0));
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  cfile_getline_next(&h);
  cfile_getline_next(&h);  // consumes one line only
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "--boundary\r\n");
  EXPECT_EQ(h->state->line_start, 7);
  // A nested level leaves it; a copy of the handle shares the position.
  cfile *copy = h;
  ASSERT_NE(cfile_getline_buffer(&copy, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "--boundary\r\n");
  cfile_getline_next(&copy);
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "rest\r\n");
}

// A line left untaken comes back from the buffer while the fill still
// holds it; once the record was moved, read or written through since the
// fill, it is read again at its offset instead. Either way the same bytes
// come back, and the lines after it follow in order.
TEST_F(CfileTest, UntakenLineComesBackAfterTheRecordMoved) {
  // "first" lies inside the first fill; the second line runs into the next.
  const std::vector<std::string> lines = {"first\r\n", std::string(9000, 's') + "\r\n",
                                          "third\r\n"};
  std::string path = write_file("moved", lines[0] + lines[1] + lines[2]);
  struct Case {
    const char *name;
    void (*move)(cfile **);
  } moves[] = {
      {"nothing", [](cfile **) {}},
      {"seek to the start", [](cfile **h) { ASSERT_EQ(cfile_lseek(h, 0, SEEK_SET), 0); }},
      {"seek to the end", [](cfile **h) { ASSERT_GT(cfile_lseek(h, 0, SEEK_END), 0); }},
      {"read",
       [](cfile **h) {
         char b[3];
         ASSERT_GE(cfile_read(h, b, sizeof b), 0);
       }},
      {"seek away and back",
       [](cfile **h) {
         int64_t at = (*h)->offset;
         ASSERT_EQ(cfile_lseek(h, 1, SEEK_SET), 1);
         ASSERT_EQ(cfile_lseek(h, at, SEEK_SET), at);
       }},
  };
  for (const Case &m : moves) {
    for (size_t peeked = 0; peeked < 2; ++peeked) {
      SCOPED_TRACE(std::string(m.name) + ", line " + std::to_string(peeked));
      owned_file f(cfile_open(path.c_str(), O_RDONLY));
      cfile *h = f.get();
      cstring_owner line(cstring_new(0));
      for (size_t i = 0; i < peeked; ++i) {
        ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
        cfile_getline_next(&h);
      }
      ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
      m.move(&h);
      for (size_t i = peeked; i < lines.size(); ++i) {
        ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
        EXPECT_EQ(std::string(line->buffer, static_cast<size_t>(line->length)), lines[i]);
        cfile_getline_next(&h);
      }
      EXPECT_EQ(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
    }
  }
  // After a taken line, reading goes on where the descriptor was moved to.
  owned_file f(cfile_open(path.c_str(), O_RDONLY));
  cfile *h = f.get();
  cstring_owner line(cstring_new(0));
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  cfile_getline_next(&h);
  ASSERT_EQ(cfile_lseek(&h, static_cast<int64_t>(lines[0].size() + lines[1].size()), SEEK_SET),
            static_cast<int64_t>(lines[0].size() + lines[1].size()));
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_EQ(std::string(line->buffer, static_cast<size_t>(line->length)), lines[2]);
}

// A write through the record makes its fill stale even when the descriptor
// is put back where the fill ended: the untaken line is read again.
TEST_F(CfileTest, UntakenLineIsReadAgainAfterAWrite) {
  std::string path = write_file("rewritten", "aaaa\r\nbbbb\r\n");
  owned_file f(cfile_open(path.c_str(), O_RDWR));
  cfile *h = f.get();
  cstring_owner line(cstring_new(0));
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "aaaa\r\n");
  int64_t fill_end = h->offset;
  ASSERT_EQ(cfile_lseek(&h, 0, SEEK_SET), 0);
  ASSERT_EQ(cfile_write(&h, "xxxx", 4), 4);
  ASSERT_EQ(cfile_lseek(&h, fill_end, SEEK_SET), fill_end);
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "xxxx\r\n");
  cfile_getline_next(&h);
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "bbbb\r\n");
}

TEST_F(CfileTest, NullArgumentsTouchNothing) {
  cstring_owner line(cstring_import("keep", 4));
  owned_file f(cfile_open(write_file("n", "x\r\n").c_str(), O_RDONLY));
  cfile *h = f.get();
  EXPECT_EQ(cfile_getline_buffer(nullptr, "\r\n", line.get()), nullptr);
  EXPECT_EQ(cfile_getline_buffer(&h, nullptr, line.get()), nullptr);
  EXPECT_EQ(line->length, 4);
  char buf[4];
  EXPECT_EQ(cfile_read(nullptr, buf, 4), -1);
  EXPECT_EQ(cfile_write(nullptr, buf, 4), -1);
  EXPECT_EQ(cfile_lseek(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(cfile_sync(nullptr), -1);
  EXPECT_EQ(cfile_close(nullptr), -1);
  EXPECT_EQ(cfile_buffer(nullptr, 0), -1);
  EXPECT_EQ(cfile_pipe(nullptr, &h, 1), -1);
  EXPECT_EQ(cfile_pipe(&h, nullptr, 1), -1);
  cfile_destroy(nullptr);
  EXPECT_EQ(cfile_unlink(nullptr), -1);
  EXPECT_EQ(cfile_setbuffered(nullptr, 1), -1);
  cfile_getline_next(nullptr);
}

// The plain conversion, byte by byte: what cfile_pipe mode 1 must store.
std::string crlf_reference(const std::string &in) {
  std::string out;
  char previous = 0;
  for (char c : in) {
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  return out;
}

TEST_F(CfileTest, PipeConvertsLineEndsAcrossChunks) {
  std::string split_crlf = std::string(8191, 'a') + "\r\n" + "b";  // CR ends chunk one
  std::string lf_at_chunk = std::string(8192, 'a') + "\nb";        // LF starts chunk two
  std::string all_lf(20000, '\n');
  // The same at the chunk size the copy reads in.
  std::string big_split_crlf = std::string(CFILE_PIPE_CHUNK - 1, 'a') + "\r\n" + "b";
  std::string big_lf_at_chunk = std::string(CFILE_PIPE_CHUNK, 'a') + "\nb";
  std::string big_lf_after_cr = std::string(CFILE_PIPE_CHUNK - 1, 'a') + "\r\n\n";
  // Several megabytes of mixed line ends, lone CRs and runs of LFs: more
  // than one stretch is handed to writeback during the copy.
  std::string mixed;
  std::mt19937 rng(5);
  const char *ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
  while (mixed.size() < (9u << 20)) {
    mixed.append(rng() % 100, static_cast<char>('a' + rng() % 26));
    mixed += ends[rng() % 5];
  }
  // CR LF lines with a rare bare LF, at every place of a 16-byte step and
  // of a chunk over the run of the file.
  std::string mostly_crlf;
  while (mostly_crlf.size() < (1u << 20)) {
    mostly_crlf.append(rng() % 90, static_cast<char>('a' + rng() % 26));
    mostly_crlf += rng() % 40 == 0 ? "\n" : (rng() % 40 == 0 ? "\r" : "\r\n");
  }
  struct Case {
    const char *name;
    std::string in;
    int mode;
    std::string want;
  } cases[] = {
      {"CR LF lines with rare bare LFs", mostly_crlf, 1, crlf_reference(mostly_crlf)},
      {"bare LF after a CR LF line", "a\r\n\nb", 1, "a\r\n\r\nb"},
      {"bare LF", "x\ny\r\nz\n", 1, "x\r\ny\r\nz\r\n"},
      {"lone CR passes", "a\rb\r", 1, "a\rb\r"},
      {"LF first", "\nx", 1, "\r\nx"},
      {"CR LF split by chunks", split_crlf, 1, split_crlf},
      {"LF opening a chunk", lf_at_chunk, 1, std::string(8192, 'a') + "\r\nb"},
      {"worst case", all_lf, 1,
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\r\n";
         return s;
       }()},
      {"mode 0 copies", "x\ny\r", 0, "x\ny\r"},
      {"empty", "", 1, ""},
      {"CR LF split by full chunks", big_split_crlf, 1, big_split_crlf},
      {"LF opening a full chunk", big_lf_at_chunk, 1, std::string(CFILE_PIPE_CHUNK, 'a') + "\r\nb"},
      {"CR LF then bare LF across full chunks", big_lf_after_cr, 1,
       std::string(CFILE_PIPE_CHUNK - 1, 'a') + "\r\n\r\n"},
      {"megabytes of mixed line ends", mixed, 1, crlf_reference(mixed)},
      {"megabytes unchanged in mode 0", mixed, 0, mixed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    owned_file src(cfile_open(write_file("src", c.in).c_str(), O_RDONLY));
    std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
    owned_file dest(cfile_mkstemp(out_template.c_str()));
    ASSERT_NE(dest, nullptr);
    cfile *s = src.get();
    cfile *d = dest.get();
    EXPECT_EQ(cfile_pipe(&d, &s, c.mode), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(d->offset, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(read_file(d->path), c.want);
  }
  // The same copies taken in stretches store the same bytes: a stretch ends
  // after the chunk that reaches its bound (one byte: every chunk), and a
  // CR that ends one stretch still pairs with the LF that opens the next.
  for (int64_t stretch : {int64_t{1}, int64_t{8192}, static_cast<int64_t>(CFILE_PIPE_CHUNK)}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", stretches of " + std::to_string(stretch));
      owned_file src(cfile_open(write_file("src", c.in).c_str(), O_RDONLY));
      std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
      owned_file dest(cfile_mkstemp(out_template.c_str()));
      ASSERT_NE(dest, nullptr);
      cfile *s = src.get();
      cfile *d = dest.get();
      cfile_pipe_state state{};
      state.stop_after = stretch;
      int64_t got_total = 0;
      int calls = 0;
      while (!state.ended && calls++ <= static_cast<int>(c.in.size() / stretch) + 2) {
        int64_t got = cfile_pipe(&d, &s, c.mode, nullptr, &state);
        ASSERT_GE(got, 0);
        got_total += got;
      }
      EXPECT_TRUE(state.ended);
      EXPECT_EQ(got_total, static_cast<int64_t>(c.want.size()));
      EXPECT_EQ(read_file(d->path), c.want);
    }
  }
}

// A stored copy is synced only when the caller asks: the copy itself never
// syncs, and cfile_sync_path syncs the file and then its directory.
TEST_F(CfileTest, SyncOnlyWhereAsked) {
  torvane_test::SyncRecorder recorder;
  owned_file src(cfile_open(write_file("src", std::string(3 << 20, 'x') + "\n").c_str(), O_RDONLY));
  std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
  owned_file dest(cfile_mkstemp(out_template.c_str()));
  ASSERT_NE(dest, nullptr);
  cfile *s = src.get();
  cfile *d = dest.get();
  EXPECT_EQ(cfile_pipe(&d, &s, 1), (3 << 20) + 2);
  EXPECT_TRUE(recorder.synced().empty()) << recorder.synced().front();

  const std::string stored = d->path;
  struct Case {
    const char *name;
    std::string path;
    int want_result;
    int want_errno;
    std::vector<std::string> want_synced;
  } cases[] = {
#ifdef _WIN32
      {"kept copy: the file alone (Windows cannot sync a folder)", stored, 0, 0, {stored}},
#else
      {"kept copy: file, then directory", stored, 0, 0, {stored, dir_}},
#endif
      {"missing file", dir_ + torvane_test::kSeparator + "gone", -1, ENOENT, {}},
      {"empty path", "", -1, EINVAL, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    recorder.synced().clear();
    errno = 0;
    EXPECT_EQ(cfile_sync_path(c.path.c_str()), c.want_result);
    if (c.want_result != 0) {
      EXPECT_EQ(errno, c.want_errno);
    }
    EXPECT_EQ(recorder.synced(), c.want_synced);
  }
  EXPECT_EQ(cfile_sync_path(nullptr), -1);
}

TEST_F(CfileTest, PipeFromStandardInput) {
  ASSERT_EQ(PCFILE_STDIN, &CFILE_STDIN);
  EXPECT_EQ(PCFILE_STDIN->fd, 0);
  EXPECT_STREQ(PCFILE_STDIN->path, "");
  EXPECT_EQ(PCFILE_STDOUT->fd, 1);
  EXPECT_EQ(PCFILE_STDERR->fd, 2);
  int saved = dup(0);
  int in = open(write_file("stdin", "From: a\nSubject: b\n\nbody\n").c_str(), O_RDONLY | O_BINARY);
  ASSERT_EQ(dup2(in, 0), 0);
  close(in);
  std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
  owned_file dest(cfile_mkstemp(out_template.c_str()));
  cfile *d = dest.get();
  int64_t total = cfile_pipe(&d, &PCFILE_STDIN, 1);
  dup2(saved, 0);
  close(saved);
  CFILE_STDIN.offset = 0;
  EXPECT_EQ(read_file(d->path), "From: a\r\nSubject: b\r\n\r\nbody\r\n");
  EXPECT_EQ(total, 29);
}

// From a pipe, each read brings what was written so far: the pieces below
// arrive one read each (the writer waits until the pipe is drained), so CR
// LF pairs and bare LFs fall on read boundaries in every way.
TEST_F(CfileTest, PipeConvertsAcrossShortReads) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and a POSIX pipe with FIONREAD";
#else
  const std::vector<std::string> pieces = {"ab\r", "\ncd\n", "\n", "\r", "\n", "e\r", "\r", "\nf"};
  std::string whole;
  for (const std::string &p : pieces) whole += p;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(fds[0]);
    for (const std::string &p : pieces) {
      if (write(fds[1], p.data(), p.size()) != static_cast<ssize_t>(p.size())) _exit(1);
      for (int waiting = 0; ioctl(fds[1], FIONREAD, &waiting) == 0 && waiting > 0;) usleep(1000);
    }
    _exit(0);
  }
  close(fds[1]);
  cfile source{};
  source.fd = fds[0];
  std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
  owned_file dest(cfile_mkstemp(out_template.c_str()));
  ASSERT_NE(dest, nullptr);
  cfile *s = &source;
  cfile *d = dest.get();
  int64_t total = cfile_pipe(&d, &s, 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(d->path), "ab\r\ncd\r\n\r\n\r\ne\r\r\nf");
  EXPECT_EQ(read_file(d->path), crlf_reference(whole));
  EXPECT_EQ(total, static_cast<int64_t>(crlf_reference(whole).size()));
#endif
}

// A read that fails is not the end of the input: the copy reports -1, so
// that a message cut short is never taken for a whole one. The bytes copied
// before the failure stay in the destination.
TEST_F(CfileTest, PipeReportsAFailedReadAsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "needs O_DIRECTORY and a non-blocking POSIX pipe";
#else
  struct Case {
    const char *name;
    std::string before;  // bytes the source delivers before its read fails
    std::string want_stderr;
    std::string want_stored;
  } cases[] = {
      {"directory, fails at once", "", "cfile_pipe()::read(): Is a directory\n", ""},
      {"pipe, fails after some bytes", "Subject: x\n\npart",
       "cfile_pipe()::read(): Resource temporarily unavailable\n", "Subject: x\r\n\r\npart"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    cfile source{};
    if (c.before.empty()) {
      source.fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    } else {
      // The writer stays open, so the non-blocking read after the bytes
      // fails with EAGAIN instead of seeing the end of the input.
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      ASSERT_EQ(write(fds[1], c.before.data(), c.before.size()),
                static_cast<ssize_t>(c.before.size()));
      source.fd = fds[0];
    }
    ASSERT_GE(source.fd, 0);
    std::string out_template = dir_ + torvane_test::kSeparator + "torvmail_XXXXXX";
    owned_file dest(cfile_mkstemp(out_template.c_str()));
    ASSERT_NE(dest, nullptr);
    cfile *s = &source;
    cfile *d = dest.get();
    testing::internal::CaptureStderr();
    int64_t got = cfile_pipe(&d, &s, 1);
    std::string err = testing::internal::GetCapturedStderr();
    close(source.fd);
    if (fds[1] >= 0) close(fds[1]);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, c.want_stderr);
    EXPECT_EQ(read_file(d->path), c.want_stored);
  }
#endif
}

TEST_F(CfileTest, MkstempMakesDistinctPrivateFiles) {
  std::string tmpl = dir_ + torvane_test::kSeparator + "torvmime_XXXXXX";
  owned_file a(cfile_mkstemp(tmpl.c_str()));
  owned_file b(cfile_mkstemp(tmpl.c_str()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a->path, b->path);
  const std::string want_start = tmpl.substr(0, tmpl.size() - 6);
  EXPECT_EQ(std::string(a->path).substr(0, want_start.size()), want_start) << a->path;
  EXPECT_EQ(std::string(a->path).find("XXXXXX"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(a->path, &st), 0);
#ifndef _WIN32
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  cfile *h = a.get();
  EXPECT_EQ(cfile_write(&h, "rw", 2), 2);

  const std::string sep(1, torvane_test::kSeparator);
  struct Case {
    const char *name;
    std::string tmpl;
    int want_errno;
  } bad[] = {{"no XXXXXX", dir_ + sep + "torvmail_", EINVAL},
             {"X in the middle", dir_ + sep + "XXXXXXa", EINVAL},
             {"missing folder", dir_ + sep + "nope" + sep + "torvmail_XXXXXX", ENOENT}};
  for (const Case &c : bad) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(cfile_mkstemp(c.tmpl.c_str()), nullptr);
    EXPECT_EQ(errno, c.want_errno);
  }
  EXPECT_EQ(cfile_mkstemp(nullptr), nullptr);
}

TEST_F(CfileTest, OpenFailureKeepsErrnoAndFreeLeavesFile) {
  errno = 0;
  EXPECT_EQ(cfile_open((dir_ + torvane_test::kSeparator + "absent").c_str(), O_RDONLY), nullptr);
  EXPECT_EQ(errno, ENOENT);
  std::string path = write_file("kept", "data");
  cfile *f = cfile_open(path.c_str(), O_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(cfile_close(&f), 0);
  EXPECT_STREQ(f->path, path.c_str());
  cfile_destroy(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(read_file(path), "data");
  EXPECT_EQ(cfile_unlink(path.c_str()), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  cfile *fresh = cfile_new();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->path, nullptr);
  EXPECT_EQ(fresh->fd, -1);
  EXPECT_EQ(fresh->state, nullptr);
  cfile_destroy(&fresh);
}

TEST_F(CfileTest, ReadWriteSeekTrackOffset) {
  std::string tmpl = dir_ + torvane_test::kSeparator + "rw_XXXXXX";
  owned_file f(cfile_mkstemp(tmpl.c_str()));
  cfile *h = f.get();
  EXPECT_EQ(cfile_write(&h, "hello world", 11), 11);
  EXPECT_EQ(h->offset, 11);
  EXPECT_EQ(cfile_sync(&h), 0);
  EXPECT_EQ(cfile_lseek(&h, 6, SEEK_SET), 6);
  char buf[16] = {};
  EXPECT_EQ(cfile_read(&h, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(h->offset, 11);
  EXPECT_EQ(cfile_read(&h, buf, sizeof buf), 0);
  EXPECT_EQ(cfile_lseek(&h, -100, SEEK_SET), -1);
  EXPECT_EQ(h->offset, 11);
  EXPECT_EQ(cfile_lseek(&h, -5, SEEK_END), 6);
}

TEST_F(CfileTest, OffsetsBeyondFourGigabytes) {
#ifdef _WIN32
  GTEST_SKIP() << "needs ftruncate, pwrite and pread on a sparse file";
#else
  std::string path = write_file("sparse", "");
  const int64_t two_gib = int64_t{1} << 31;
  {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, 5 * two_gib), 0);  // sparse: costs no disk
    ASSERT_EQ(pwrite(fd, "ab\r\ncd\r\n", 8, two_gib - 3), 8);
    close(fd);
  }
  owned_file f(cfile_open(path.c_str(), O_RDWR));
  cfile *h = f.get();
  EXPECT_EQ(cfile_lseek(&h, -4, SEEK_END), 5 * two_gib - 4);
  EXPECT_EQ(cfile_write(&h, "end!", 4), 4);
  EXPECT_EQ(h->offset, 5 * two_gib);
  // The line reader across the 2 GiB mark.
  ASSERT_NE(cfile_state_of(h), nullptr);
  h->state->line_start = two_gib - 3;
  h->state->consumed = 0;
  cstring_owner line(cstring_new(0));
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "ab\r\n");
  cfile_getline_next(&h);
  ASSERT_NE(cfile_getline_buffer(&h, "\r\n", line.get()), nullptr);
  EXPECT_STREQ(line->buffer, "cd\r\n");
  EXPECT_EQ(h->state->line_start, two_gib + 1);
  char tail[5] = {};
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, tail, 4, 5 * two_gib - 4), 4);
  close(fd);
  EXPECT_STREQ(tail, "end!");
#endif
}

TEST_F(CfileTest, FullDeviceFailsTheWriteAndThePipe) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /dev/full";
#else
  cfile *full = cfile_open("/dev/full", O_WRONLY);
  ASSERT_NE(full, nullptr);
  errno = 0;
  EXPECT_EQ(cfile_write(&full, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(full->offset, 0);

  owned_file src(cfile_open(write_file("src", "a\nb\n").c_str(), O_RDONLY));
  cfile *s = src.get();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfile_pipe(&full, &s, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cfile_pipe()::write(): No space left on device\n");

  // Buffered: the failure shows when the buffer goes out.
  ASSERT_EQ(cfile_setbuffered(&full, 1), 0);
  EXPECT_EQ(cfile_write(&full, "abc", 3), 3);
  EXPECT_EQ(cfile_sync(&full), -1);
  EXPECT_EQ(cfile_write(&full, "abc", 3), 3);
  EXPECT_EQ(cfile_close(&full), -1);
  cfile_destroy(&full);
#endif
}

// A file-size limit makes write(2) short and then fail: cfile_write must
// write what fits, retry, and report -1 with offset at the bytes written.
TEST_F(CfileTest, ShortWriteIsRetriedThenReported) {
#ifdef _WIN32
  GTEST_SKIP() << "needs RLIMIT_FSIZE and SIGXFSZ";
#else
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  std::string tmpl = dir_ + torvane_test::kSeparator + "short_XXXXXX";
  owned_file f(cfile_mkstemp(tmpl.c_str()));
  cfile *h = f.get();
  struct rlimit small = old;
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string bytes(25000, 'z');
  errno = 0;
  ssize_t put = cfile_write(&h, bytes.data(), bytes.size());
  int error = errno;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(put, -1);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(h->offset, 10000);
  EXPECT_EQ(read_file(h->path), std::string(10000, 'z'));
#endif
}

TEST_F(CfileTest, WriteBufferCollectsAndFlushesInOrder) {
  std::string tmpl = dir_ + torvane_test::kSeparator + "buf_XXXXXX";
  owned_file f(cfile_mkstemp(tmpl.c_str()));
  cfile *h = f.get();
  ASSERT_EQ(cfile_setbuffered(&h, 1), 0);
  std::string want;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string piece(rng() % 120, static_cast<char>('A' + i % 26));
    if (i % 1000 == 999)
      piece.assign(CFILE_WRITE_BUFFER_SIZE + 4464, '#');  // larger than the buffer
    ASSERT_EQ(cfile_write(&h, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    want += piece;
    ASSERT_EQ(h->offset, static_cast<int64_t>(want.size()));
  }
  ASSERT_EQ(cfile_write(&h, "tail", 4), 4);
  want += "tail";
  EXPECT_EQ(h->state->write_len, 4u);
  // A seek writes the buffer out first; the overwrite lands in place.
  EXPECT_EQ(cfile_lseek(&h, 2, SEEK_SET), 2);
  EXPECT_EQ(cfile_write(&h, "!!", 2), 2);
  want.replace(2, 2, "!!");
  EXPECT_EQ(cfile_sync(&h), 0);
  EXPECT_EQ(read_file(h->path), want);
  // Switching the buffer off writes out what it holds.
  EXPECT_EQ(cfile_write(&h, "x", 1), 1);
  EXPECT_EQ(cfile_setbuffered(&h, 0), 0);
  EXPECT_EQ(h->state->write_buffer, nullptr);
  want.replace(4, 1, "x");
  EXPECT_EQ(read_file(h->path), want);
}

// Destroying an open record writes out its buffer, closes its descriptor
// and clears the pointer; a null pointer and the standard streams are left
// as they are.
TEST_F(CfileTest, DestroyWritesOutClosesAndClears) {
  std::string tmpl = dir_ + torvane_test::kSeparator + "free_XXXXXX";
  cfile *f = cfile_mkstemp(tmpl.c_str());
  ASSERT_NE(f, nullptr);
  std::string path = f->path;
  int fd = f->fd;
  ASSERT_EQ(cfile_setbuffered(&f, 1), 0);
  EXPECT_EQ(cfile_write(&f, "pending", 7), 7);
  cfile_destroy(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(read_file(path), "pending");
#ifndef _WIN32
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
  EXPECT_EQ(errno, EBADF);
#else
  (void)fd;
#endif
  cfile_destroy(&f);  // a null *f
  cfile *in = &CFILE_STDIN;
  cfile_destroy(&in);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(CFILE_STDIN.fd, 0);
  {
    cfile_owner held(cfile_open(path.c_str(), O_RDONLY));
    ASSERT_NE(held, nullptr);
    fd = held->fd;
  }
#ifndef _WIN32
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the owner
#endif
}

// The hooks are called at their points with what the record knows there:
// `written` at once with what reached the file and after every write that
// reaches it, `reading` before each read with its offset and count,
// `writing` before the record writes out bytes itself, and `hand` with each
// full buffer and at the close with the descriptor; a record whose close
// was handed over keeps no hooks.
struct HookLog {
  std::vector<std::string> calls;
  std::string handed;  // the bytes given to `hand`, in order
  int closed_fd = -1;
  std::string supplied;  // what `supply` places at its next call (empty: the system reads)
};

const cfile_hooks recording_hooks = {
    [](void *c, int64_t written) {
      static_cast<HookLog *>(c)->calls.push_back("written " + std::to_string(written));
    },
    [](void *c, int64_t offset, size_t count) {
      static_cast<HookLog *>(c)->calls.push_back("reading " + std::to_string(offset) + " " +
                                                 std::to_string(count));
    },
    [](void *c) { static_cast<HookLog *>(c)->calls.push_back("writing"); },
    [](void *c, int fd, char *buffer, size_t length, bool close) -> char * {
      auto *log = static_cast<HookLog *>(c);
      log->calls.push_back((close ? "close " : "hand ") + std::to_string(length));
      if (length > 0) log->handed.append(buffer, length);
      if (!close) return buffer;  // the record goes on in the same buffer
      free(buffer);
      log->closed_fd = fd;
      return nullptr;
    },
    [](void *c, int64_t offset, void *dest, size_t count) -> ssize_t {
      auto *log = static_cast<HookLog *>(c);
      log->calls.push_back("supply " + std::to_string(offset) + " " + std::to_string(count));
      if (log->supplied.empty()) return -1;
      const size_t n = std::min(count, log->supplied.size());
      memcpy(dest, log->supplied.data(), n);
      log->supplied.clear();
      return static_cast<ssize_t>(n);
    }};

TEST_F(CfileTest, HooksAreCalledAtTheirPoints) {
  std::string tmpl = dir_ + torvane_test::kSeparator + "hooks_XXXXXX";
  HookLog log;
  {
    owned_file plain(cfile_mkstemp(tmpl.c_str()));
    ASSERT_NE(plain, nullptr);
    cfile *f = plain.get();
    EXPECT_EQ(cfile_sethooks(nullptr, &recording_hooks, &log), -1);
    ASSERT_EQ(cfile_write(&f, "abc", 3), 3);
    cfile_hooks watching = recording_hooks;
    watching.hand = nullptr;  // the record writes and closes by itself
    ASSERT_EQ(cfile_sethooks(&f, &watching, &log), 0);
    ASSERT_EQ(cfile_write(&f, "defg", 4), 4);
    ASSERT_EQ(cfile_lseek(&f, 1, SEEK_SET), 1);
    char got[8];
    EXPECT_EQ(cfile_read(&f, got, sizeof got), 6);
    EXPECT_EQ(cfile_close(&f), 0);
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"written 3", "writing", "written 7", "writing", "writing",
                                        "reading 1 8", "supply 1 8", "writing"}));
    EXPECT_EQ(read_file(f->path), "abcdefg");
  }
  {
    // Bytes a `supply` hook places move the record's offset, not the
    // descriptor: the next read the system does, and a relative seek, start
    // from the record's offset all the same.
    log = HookLog{};
    cfile_hooks reading = recording_hooks;  // outlives the record that uses it
    reading.hand = nullptr;
    owned_file supplied(cfile_mkstemp(tmpl.c_str()));
    ASSERT_NE(supplied, nullptr);
    cfile *f = supplied.get();
    ASSERT_EQ(cfile_write(&f, "abcdefg", 7), 7);
    ASSERT_EQ(cfile_lseek(&f, 0, SEEK_SET), 0);
    ASSERT_EQ(cfile_sethooks(&f, &reading, &log), 0);
    char got[8] = {};
    log.supplied = "ABC";
    EXPECT_EQ(cfile_read(&f, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "ABC");
    EXPECT_EQ(f->offset, 3);
    EXPECT_EQ(cfile_read(&f, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "de");
    log.supplied = "F";
    EXPECT_EQ(cfile_read(&f, got, 1), 1);
    EXPECT_EQ(cfile_lseek(&f, -2, SEEK_CUR), 4);
    EXPECT_EQ(cfile_read(&f, got, 8), 3);
    EXPECT_EQ(std::string(got, 3), "efg");
    EXPECT_EQ(f->offset, 7);
  }
  log = HookLog{};
  cfile *b = cfile_mkstemp(tmpl.c_str());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(cfile_setbuffered(&b, 1), 0);
  ASSERT_EQ(cfile_write(&b, "xy", 2), 2);
  ASSERT_EQ(cfile_sethooks(&b, &recording_hooks, &log), 0);  // "xy" is still in the buffer
  const std::string big(CFILE_WRITE_BUFFER_SIZE - 2, 'b');
  ASSERT_EQ(cfile_write(&b, big.data(), big.size()), static_cast<ssize_t>(big.size()));  // full
  ASSERT_EQ(cfile_write(&b, "tail", 4), 4);  // does not fit: the full buffer is handed over
  EXPECT_EQ(b->offset, static_cast<int64_t>(2 + big.size() + 4));
  const int fd = b->fd;
  EXPECT_EQ(cfile_close(&b), 0);
  EXPECT_EQ(b->fd, -1);
  EXPECT_EQ(log.closed_fd, fd);
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{
                "written 0", "hand " + std::to_string(CFILE_WRITE_BUFFER_SIZE), "close 4"}));
  EXPECT_TRUE(log.handed == "xy" + big + "tail");
  EXPECT_EQ(read_file(b->path), "") << "the record wrote nothing itself";
  EXPECT_EQ(b->state->hooks, nullptr);
  EXPECT_EQ(close(fd), 0) << "the hook, not the record, was to close it";
  cfile_destroy(&b);
}

// The atomic replace: the new content under the old name and nothing else
// left in the folder, whether the temporary's name is drawn or fixed (a
// stale file at a fixed one is no obstacle); a failure at any step before
// the rename leaves the old file and no temporary, and names its step; a
// failed sync of the folder comes after the rename. A link planted at the
// fixed temporary name is removed, never written through.
struct Replacing {
  std::string bytes;
  int fail_with = 0;  // the write fails with this errno
  int renames_ahead = 0;
};

int write_replacing(void *context, cfile **f) {
  auto *r = static_cast<Replacing *>(context);
  if (r->fail_with != 0) {
    errno = r->fail_with;
    return -1;
  }
  return cfile_write(f, r->bytes.data(), r->bytes.size()) < 0 ? -1 : 0;
}

void count_rename(void *context) { ++static_cast<Replacing *>(context)->renames_ahead; }

// What the sync hook does for the cases below: fails for files or for
// directories (by the path it is given) with EIO.
enum class SyncFault { none, file, folder };
SyncFault g_sync_fault = SyncFault::none;
std::string g_sync_folder;

int faulty_sync(int fd, const char *path) {
  const bool folder = path != nullptr && g_sync_folder == path;
  if ((g_sync_fault == SyncFault::file && !folder) ||
      (g_sync_fault == SyncFault::folder && folder)) {
    errno = EIO;
    return -1;
  }
#ifdef _WIN32
  return _commit(fd);
#else
  return fsync(fd);
#endif
}

TEST_F(CfileTest, ReplaceIsWholeOrNothing) {
  const std::string path = write_file("state", "old\n");
  const std::string drawn = path + ".new-XXXXXX";
  const std::string fixed = path + ".new";
  struct Case {
    const char *name;
    bool fixed;
    bool stale;  // a file stands at the fixed temporary name
    int fail_with;
    SyncFault sync;
    int want;
    cfile_replace_step step;
  } cases[] = {
      {"drawn name", false, false, 0, SyncFault::none, 0, cfile_replace_step::none},
      {"fixed name", true, false, 0, SyncFault::none, 0, cfile_replace_step::none},
      {"fixed name taken by a stale file", true, true, 0, SyncFault::none, 0,
       cfile_replace_step::none},
      {"write fails", false, false, ENOSPC, SyncFault::none, -1, cfile_replace_step::write},
      {"write fails, fixed name", true, true, ENOSPC, SyncFault::none, -1,
       cfile_replace_step::write},
      {"sync of the file fails", false, false, 0, SyncFault::file, -1, cfile_replace_step::write},
#ifndef _WIN32
      {"sync of the folder fails", false, false, 0, SyncFault::folder, -1,
       cfile_replace_step::folder},
#endif
  };
  const cfile_sync_fn real = cfile_sync_hook;
  cfile_sync_hook = faulty_sync;
  torvane::scope_exit restore([real] { cfile_sync_hook = real; });
  g_sync_folder = dir_;
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    torvane_test::write_file(path, "old\n");
    if (c.stale) torvane_test::write_file(fixed, "half a record");
    Replacing content{"new " + std::to_string(++round) + "\n", c.fail_with};
    const cfile_replacement r{path.c_str(), c.fixed ? fixed.c_str() : drawn.c_str(),
                              c.fixed,      write_replacing,
                              count_rename, &content};
    g_sync_fault = c.sync;
    cfile_replace_step step = cfile_replace_step::folder;
    errno = 0;
    const int result = cfile_replace(&r, &step);
    const int error = errno;
    g_sync_fault = SyncFault::none;
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(step, c.step);
    const bool replaced = c.want == 0 || c.step == cfile_replace_step::folder;
    if (c.want != 0) {
      EXPECT_EQ(error, c.fail_with != 0 ? c.fail_with : EIO);
    }
    EXPECT_EQ(read_file(path), replaced ? content.bytes : "old\n");
    EXPECT_EQ(content.renames_ahead, replaced ? 1 : 0);
    EXPECT_EQ(torvane_test::dir_entries(dir_), std::vector<std::string>{"state"})
        << "a temporary was left";
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (replaced) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
#endif
  }

  // A template in a folder that does not exist: nothing made, nothing changed.
  const std::string nowhere =
      dir_ + torvane_test::kSeparator + "missing" + torvane_test::kSeparator + "state.new-XXXXXX";
  Replacing content{"new\n"};
  const cfile_replacement lost{path.c_str(),    nowhere.c_str(), false,
                               write_replacing, nullptr,         &content};
  cfile_replace_step step = cfile_replace_step::none;
  EXPECT_EQ(cfile_replace(&lost, &step), -1);
  const int error = errno;
  EXPECT_EQ(step, cfile_replace_step::create);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(cfile_replace(nullptr, &step), -1);
  EXPECT_EQ(step, cfile_replace_step::create);

#ifndef _WIN32
  // A link at the fixed temporary name pointing at another file: the link
  // goes, the file it points at keeps its bytes.
  const std::string victim = write_file("victim", "not yours\n");
  ASSERT_EQ(symlink(victim.c_str(), fixed.c_str()), 0);
  const cfile_replacement r{path.c_str(), fixed.c_str(), true, write_replacing, nullptr, &content};
  EXPECT_EQ(cfile_replace(&r, &step), 0);
  EXPECT_EQ(read_file(victim), "not yours\n");
  EXPECT_EQ(read_file(path), "new\n");
  struct stat st {};
  EXPECT_EQ(lstat(fixed.c_str(), &st), -1) << "the link stayed";
#endif
}

}  // namespace
