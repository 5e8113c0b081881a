// cmime_parse_subject_utf8 - decode a subject into UTF-8
//
// The words are decoded by the same pass as cmime_parse_subject (on a copy,
// since UTF-8 output can be longer than its input). That pass reports each
// word once it is done, and the output before it is final by then, so the
// conversion runs alongside: the raw text up to the word by the raw-byte
// rule, the word by its charset. A word directly after a word of the same
// charset waits for it, and both are converted together: mailers cut long
// subjects into words without regard for character boundaries.
#include <cstring>

#include "mime/cmime_internal.h"
#include "support/raii.h"

namespace {

struct conversion {
  const char *text;  // the pass's output
  cstring *out;
  int32_t done = 0;  // output bytes converted so far
  // The word waiting for a neighbour of its charset.
  char charset[CMIME_CHARSET_MAX] = {};
  int32_t charset_length = 0;
  int32_t begin = -1;
  int32_t end = -1;
  bool failed = false;
};

void convert_pending(conversion &c) {
  if (c.begin < 0 || c.failed) return;
  const char *bytes = c.text + c.begin;
  int32_t length = c.end - c.begin;
  if (cmime_utf8_charset(c.charset, c.charset_length, bytes, length, c.out) != 0 &&
      cmime_utf8_text(bytes, length, c.out) != 0)  // unknown charset: raw bytes
    c.failed = true;
  c.done = c.end;
  c.begin = c.end = -1;
}

void convert_raw(conversion &c, int32_t up_to) {
  if (c.failed || up_to <= c.done) return;
  if (cmime_utf8_text(c.text + c.done, up_to - c.done, c.out) != 0) c.failed = true;
  c.done = up_to;
}

void on_word(void *context, const cmime_subject_word *word) {
  auto &c = *static_cast<conversion *>(context);
  if (c.begin >= 0 && word->begin == c.end && word->charset_length == c.charset_length &&
      strncasecmp(word->charset, c.charset, static_cast<size_t>(c.charset_length)) == 0) {
    c.end = word->end;
    return;
  }
  convert_pending(c);
  convert_raw(c, word->begin);
  memcpy(c.charset, word->charset, static_cast<size_t>(word->charset_length));
  c.charset_length = word->charset_length;
  c.begin = word->begin;
  c.end = word->end;
}

}  // namespace

cstring *cmime_parse_subject_utf8(const cstring *text) {
  if (text == nullptr || text->buffer == nullptr) return nullptr;
  cstring_owner work(cstring_strdup(text));
  cstring_owner out(cstring_new(text->length));
  if (work == nullptr || out == nullptr) return nullptr;
  conversion c{work->buffer, out.get()};
  int32_t length = cmime_parse_subject_words(work->buffer, on_word, &c);
  convert_pending(c);
  convert_raw(c, length);
  return c.failed ? nullptr : out.release();
}
