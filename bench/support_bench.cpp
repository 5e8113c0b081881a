// support_bench - the support library against the standard library.
//
// Prints, as a ratio measured in the same run (best of several rounds, so
// that a noisy machine inflates neither side), building a 64 MiB cstring
// from 100-byte appends vs std::string. Target: the ratio at most 3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/cstring.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename F>
double best_seconds(int rounds, F &&run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    run();
    std::chrono::duration<double> took = clock_type::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

volatile size_t g_sink;  // keeps results alive past the optimiser

constexpr size_t kTextBytes = size_t{64} << 20;
constexpr int kPiece = 100;

void build_cstring() {
  char piece[kPiece];
  memset(piece, 'x', sizeof piece);
  cstring *s = cstring_new(0);
  while (static_cast<size_t>(s->length) < kTextBytes) cstring_strcat_imp(s, piece, kPiece);
  g_sink = static_cast<size_t>(s->length) + static_cast<unsigned char>(s->buffer[s->length / 2]);
  cstring_destroy(&s);
}

void build_std_string() {
  char piece[kPiece];
  memset(piece, 'x', sizeof piece);
  std::string s;
  while (s.size() < kTextBytes) s.append(piece, kPiece);
  g_sink = s.size() + static_cast<unsigned char>(s[s.size() / 2]);
}

}  // namespace

int main() {
  double cs = best_seconds(5, build_cstring);
  double ss = best_seconds(5, build_std_string);
  printf(
      "cstring 64 MiB by 100-byte appends: %.4f s, std::string %.4f s, ratio %.2f (target <= 3)\n",
      cs, ss, cs / ss);
  return cs / ss <= 3 ? 0 : 1;
}
