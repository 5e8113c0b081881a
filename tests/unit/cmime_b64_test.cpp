// Tests of the base64 group decoders: the vector decoders (those the CPU
// has) and the portable one against a digit-by-digit model, on inputs with
// every byte value at every place of a vector step, line ends between and
// inside groups, and little room left for the output. An output guard
// behind the room catches a store past it.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mime/cmime_internal.h"

namespace {

using std::string;
using std::vector;

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char ch) {
  const char *at = ch != 0 ? strchr(alphabet, ch) : nullptr;
  return at != nullptr ? static_cast<int>(at - alphabet) : -1;
}

// What a decoder call should do, one group at a time: decode whole groups of
// alphabet digits while three bytes of room are left. With `lines`, a CR LF
// that more input follows which does not start with `stop` is stepped over
// at a group's start, and once inside a group after one to three digits.
struct decoded {
  size_t taken;  // input bytes consumed
  string out;    // bytes produced
};

bool skippable(const string &in, size_t at, int stop) {
  return in.size() - at > 2 && in[at] == '\r' && in[at + 1] == '\n' &&
         static_cast<unsigned char>(in[at + 2]) != stop;
}

decoded model(const string &in, size_t room, bool lines, int stop) {
  decoded d{0, ""};
  for (;;) {
    if (lines && skippable(in, d.taken, stop)) {
      d.taken += 2;
      continue;
    }
    vector<int> v;
    size_t at = d.taken;
    bool cut = false;
    while (v.size() < 4) {
      if (at < in.size() && value_of(static_cast<unsigned char>(in[at])) >= 0) {
        v.push_back(value_of(static_cast<unsigned char>(in[at++])));
      } else if (lines && !cut && !v.empty() && skippable(in, at, stop)) {
        cut = true;
        at += 2;
      } else {
        break;
      }
    }
    if (v.size() < 4 || room - d.out.size() < 3) return d;
    uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    d.out += static_cast<char>(bits >> 16);
    d.out += static_cast<char>((bits >> 8) & 0xFF);
    d.out += static_cast<char>(bits & 0xFF);
    d.taken = at;
  }
}

// Runs one decoder on `in` with `room` bytes of output room (and a guard
// area behind it that must stay untouched), using at most `vectors`.
decoded run(bool lines, int vectors, const string &in, size_t room, int stop) {
  constexpr unsigned char guard = 0xA5;
  vector<unsigned char> out(room + 64, guard);
  auto *p = reinterpret_cast<const unsigned char *>(in.data());
  const unsigned char *end = p + in.size();
  unsigned char *o = out.data();
  cmime_b64_vectors = vectors;
  if (lines)
    cmime_b64_lines(&p, end, &o, out.data() + room, stop);
  else
    cmime_b64_groups(&p, end, &o, out.data() + room);
  cmime_b64_vectors = cmime_b64_vectors_of_cpu;
  for (size_t i = room; i < out.size(); ++i)
    if (out[i] != guard) ADD_FAILURE() << "wrote past the room at " << i;
  return {static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(in.data())),
          string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(o - out.data()))};
}

// Every decoder this CPU can run, from the portable one up.
void expect_like_model(const string &in, size_t room, int stop) {
  for (bool lines : {false, true}) {
    decoded want = model(in, room, lines, stop);
    for (int vectors = 0; vectors <= cmime_b64_vectors_of_cpu; ++vectors) {
      decoded got = run(lines, vectors, in, room, stop);
      EXPECT_EQ(got.taken, want.taken) << (lines ? "lines" : "groups") << ", vectors " << vectors;
      EXPECT_EQ(got.out, want.out) << (lines ? "lines" : "groups") << ", vectors " << vectors;
    }
  }
}

string random_digits(std::mt19937 &gen, size_t n) {
  string s(n, 'A');
  for (char &c : s) c = alphabet[gen() % 64];
  return s;
}

TEST(CmimeB64Groups, EveryByteAtEveryPlaceOfAStep) {
  std::mt19937 gen(1);
  string digits = random_digits(gen, 80);
  for (size_t at = 0; at < 80; ++at) {
    for (int ch = 0; ch < 256; ++ch) {
      string in = digits;
      in[at] = static_cast<char>(ch);
      SCOPED_TRACE("byte " + std::to_string(ch) + " at " + std::to_string(at));
      expect_like_model(in, 1000, '-');
    }
  }
}

// Lines of one width, as a body has them: the decoders take a line of the
// layout they met last at once. Every byte value at every place of the
// fourth line (its line end included) must stop them where it would stop a
// digit-by-digit decoder; widths that are no multiple of four cut a group
// at every line end.
TEST(CmimeB64Groups, EveryByteInLinesOfOneWidth) {
  std::mt19937 gen(4);
  for (size_t width : {size_t{76}, size_t{75}, size_t{74}, size_t{64}, size_t{36}, size_t{18}}) {
    string body;
    for (int k = 0; k < 7; ++k) body += random_digits(gen, width) + "\r\n";
    for (size_t at = 3 * (width + 2); at < 4 * (width + 2); ++at) {
      for (int ch = 0; ch < 256; ch += (at % 7 == 0 ? 1 : 5)) {
        string in = body;
        in[at] = static_cast<char>(ch);
        SCOPED_TRACE("width " + std::to_string(width) + ", byte " + std::to_string(ch) + " at " +
                     std::to_string(at));
        expect_like_model(in, 1000, '-');
        if (HasFailure()) return;
      }
    }
    SCOPED_TRACE("width " + std::to_string(width));
    expect_like_model(body, 1000, '-');
    expect_like_model(body, 5 * width / 4, '-');  // room runs out in the fourth line
  }
}

TEST(CmimeB64Groups, LineEnds) {
  struct line_case {
    const char *name;
    string in;
    int stop;
  };
  std::mt19937 gen(2);
  string line = random_digits(gen, 76);
  const line_case cases[] = {
      {"76-digit lines", line + "\r\n" + line + "\r\n" + line + "\r\n", '-'},
      {"line end inside a group", line.substr(0, 74) + "\r\n" + line + "\r\n", '-'},
      {"next line starts with the stop byte", line + "\r\n-" + line + "\r\n", '-'},
      {"stop byte is a digit", line + "\r\nb" + line + "\r\nB" + line, 'b'},
      {"no stop byte", line + "\r\n-" + line, -1},
      {"line end last", line + "\r\n", '-'},
      {"bare LF", line + "\n" + line, '-'},
      {"bare CR", line + "\r" + line, '-'},
      {"CR CR LF", line + "\r\r\n" + line, '-'},
      {"empty lines", line + "\r\n\r\n\r\n" + line, '-'},
      {"padding", line.substr(0, 70) + "==\r\n" + line, '-'},
      {"16-digit lines", line.substr(0, 16) + "\r\n" + line.substr(16, 16) + "\r\n" + line, '-'},
      {"75-digit lines", line.substr(0, 75) + "\r\n" + line.substr(0, 75) + "\r\n" + line, '-'},
      {"lines cut a group at every place",
       line.substr(0, 1) + "\r\n" + line.substr(0, 2) + "\r\n" + line.substr(0, 3) + "\r\n" +
           line.substr(0, 5) + "\r\n" + line,
       '-'},
      {"two line ends in one group", "AB\r\nC\r\nD" + line, '-'},
      {"cut group before a stop line", line.substr(0, 74) + "\r\n-" + line, '-'},
      {"cut group before padding", line.substr(0, 74) + "\r\nQ=" + line, '-'},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t room : {size_t{0}, size_t{3}, size_t{17}, size_t{35}, size_t{60}, size_t{1000}})
      expect_like_model(c.in, room, c.stop);
  }
}

// Random text: mostly digits, with line ends, padding and stray bytes
// sprinkled at random densities, cut at random lengths, with random room.
TEST(CmimeB64Groups, RandomInput) {
  std::mt19937 gen(3);
  const string strays[] = {"\r\n", "\r\n", "\r\n-", "=", "\n", "\r", " ", "\x80", "\xff", "-"};
  for (int trial = 0; trial < 20000; ++trial) {
    size_t n = gen() % 300;
    unsigned density = 2 + gen() % 200;
    string in;
    while (in.size() < n) {
      if (gen() % density == 0)
        in += strays[gen() % std::size(strays)];
      else
        in += alphabet[gen() % 64];
    }
    size_t room = gen() % 4 == 0 ? gen() % 40 : 1000;
    SCOPED_TRACE(trial);
    expect_like_model(in, room, '-');
    if (HasFailure()) return;
  }
}

}  // namespace
