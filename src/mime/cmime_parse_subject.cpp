// cmime_parse_subject - decode the RFC 2047 encoded words of a subject in place
//
// The text is rewritten through a write index that never passes the read
// index: every rule emits at most as many bytes as it consumes, so no second
// buffer is needed. The charset of a word is skipped, not used: the server
// gets the decoded bytes in whatever charset the sender declared.
//
// Any malformed word that runs into the end of the text stops the decoding;
// the output then ends where it stands. A word is only recognised when a
// "?=" follows somewhere after its "=?"; the position of the last "?=" is
// found once up front, so the test costs nothing per word and a subject full
// of stray "=?" stays linear.

#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

// State of one decoding pass over a zero-terminated text.
struct subject_pass {
  char *text;
  size_t read;     // next byte to look at
  size_t write;    // next output position, never beyond read
  size_t last_qe;  // index of the last "?=", or SIZE_MAX when there is none
  cmime_subject_word_fn on_word;
  void *context;
};

enum class step { go_on, stop };

// Index of the last "?=" in text, or SIZE_MAX.
size_t last_close(const char *text) {
  size_t last = SIZE_MAX;
  for (const char *p = strstr(text, "?="); p != nullptr; p = strstr(p + 1, "?="))
    last = static_cast<size_t>(p - text);
  return last;
}

// Base64 word: the encoded text runs from `start` to the next "?=".
step decode_b(subject_pass &s, size_t start) {
  const char *close = strstr(s.text + start, "?=");
  if (close == nullptr) return step::stop;
  size_t length = static_cast<size_t>(close - s.text) - start;
  // The decoder stops at a zero byte anyway; a subject is far below INT_MAX.
  int n = cmime_parse_b64_string(s.text + start, static_cast<int>(length));
  memmove(s.text + s.write, s.text + start, static_cast<size_t>(n));
  s.write += static_cast<size_t>(n);
  s.read = static_cast<size_t>(close - s.text) + 2;
  return step::go_on;
}

// One "=XY" escape of a Q word at index i; the two bytes are read the way
// strtol with base 16 reads them, and the low 8 bits are kept.
char q_escape(const char *text, size_t i) {
  char hex[3] = {text[i + 1], text[i + 2], '\0'};
  return static_cast<char>(strtol(hex, nullptr, 16) & 0xFF);
}

// Q word: decoded up to the next "?", which is passed over together with the
// byte after it (the "=" of a well-formed "?=").
step decode_q(subject_pass &s, size_t i) {
  char *t = s.text;
  while (t[i] != '\0' && t[i] != '?') {
    char c = t[i];
    if (c == '=') {
      if (t[i + 1] == '\0' || t[i + 2] == '\0' || t[i + 3] == '\0') return step::stop;
      t[s.write++] = q_escape(t, i);
      i += 3;
      continue;
    }
    if (c == '_')
      t[s.write++] = ' ';
    else if (c != '\t')
      t[s.write++] = c;
    ++i;
  }
  if (t[i] == '\0') {
    s.read = i;
    return step::go_on;
  }
  if (t[i + 1] == '\0') return step::stop;
  s.read = i + 2;
  return step::go_on;
}

// An encoded word starting at s.read ("=?" there, a "?=" later on).
step decode_word(subject_pass &s) {
  const char *mark = strchr(s.text + s.read + 2, '?');
  if (mark == nullptr) return step::stop;
  size_t letter = static_cast<size_t>(mark - s.text) + 1;
  char kind = s.text[letter];
  if (kind == '\0') return step::stop;
  if (kind == 'B' || kind == 'b' || kind == 'Q' || kind == 'q') {
    // The byte after the letter (normally "?") is passed over unexamined.
    if (s.text[letter + 1] == '\0') return step::stop;
    size_t start = letter + 2;
    // The word's own output may overwrite its charset: keep a copy.
    char charset[CMIME_CHARSET_MAX];
    size_t charset_length = letter - 1 - (s.read + 2);
    if (charset_length > sizeof charset) charset_length = 0;
    memcpy(charset, s.text + s.read + 2, charset_length);
    size_t begin = s.write;
    step next = (kind == 'B' || kind == 'b') ? decode_b(s, start) : decode_q(s, start);
    if (s.on_word != nullptr && s.write > begin) {
      cmime_subject_word word{charset, static_cast<int32_t>(charset_length),
                              static_cast<int32_t>(begin), static_cast<int32_t>(s.write)};
      s.on_word(s.context, &word);
    }
    return next;
  }
  // Unknown encoding: drop "=?", the charset and its "?", and read the letter
  // on as ordinary text.
  s.read = letter;
  return step::go_on;
}

bool at_word(const subject_pass &s) {
  return s.text[s.read] == '=' && s.text[s.read + 1] == '?' && s.last_qe != SIZE_MAX &&
         s.last_qe >= s.read + 2;
}

}  // namespace

int32_t cmime_parse_subject(char *text) {
  return cmime_parse_subject_words(text, nullptr, nullptr);
}

int32_t cmime_parse_subject_words(char *text, cmime_subject_word_fn on_word, void *context) {
  if (text == nullptr) return 0;
  subject_pass s{text, 0, 0, last_close(text), on_word, context};
  while (text[s.read] != '\0') {
    if (at_word(s)) {
      if (decode_word(s) == step::stop) break;
      continue;
    }
    char c = text[s.read++];
    if (c != '\t' && c != '\n' && c != '\r') text[s.write++] = c;
  }
  text[s.write] = '\0';
  return static_cast<int32_t>(s.write);
}
