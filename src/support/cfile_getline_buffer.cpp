// cfile_getline_buffer - hand out the current line, with look-ahead
//
// Until cfile_getline_next takes it, the same line comes back on every
// call. That is what lets a nested MIME level leave a boundary line for the
// enclosing level to read again. An untaken line whose start is still in
// the current fill is handed out again from there; otherwise (its start
// lies in an earlier fill, or the record was moved, read or written since
// the fill, see cfile_buffer_current) it is re-read from line_start with
// one seek and one fill. Either way the same bytes come back.
//
// A separator is only matched when it lies wholly inside the buffered bytes,
// so the last separator-length bytes of a fill stay undecided until the
// next fill, which starts at the first of them; a separator straddling two
// fills is therefore found, and no byte is appended twice.
//
// A failed read ends the line as at end of file, with the buffer emptied at
// the first byte not handed out, so the offset identity of cfile_buffer
// still holds and a later call resumes there.
#include <cstring>
#include <string_view>

#include "support/cfile_internal.h"

// Appends [from, to) to the line; false when memory ran out.
static bool append(cstring *line, const char *from, const char *to) {
  if (to <= from) return true;
  int32_t before = line->length;
  cstring_strcat_imp(line, from, static_cast<int>(to - from));
  return line->length != before;
}

// Refills at file offset `at`; true when the end of the file was reached
// (short fill or failed read).
static bool refill_at(cfile **f, int64_t at) { return cfile_buffer_at(f, at) < CFILE_BUFFER_SIZE; }

// Places read_pos at the start of the line to hand out; *at_end tells
// whether a fill made here already reached the end of the file. A taken
// line is followed by the next one at read_pos; an untaken one comes back
// from line_start. Either is served from the buffer while the fill is
// current and holds it (the end of the file is then found by the next
// refill, as after any taken line).
static bool start_line(cfile **f, bool *at_end) {
  cfile *c = *f;
  cfile_state *s = c->state;
  bool current = cfile_buffer_current(c);
  int64_t fill = current ? s->read_end - s->read_buffer : 0;
  *at_end = false;
  if (current && s->consumed) return true;
  if (current && s->line_start >= s->read_base && s->line_start <= s->read_base + fill) {
    s->read_pos = s->read_buffer + (s->line_start - s->read_base);
    return true;
  }
  // A new record starts at line_start (0); a record moved since its fill
  // goes on where the descriptor now stands.
  int64_t at = !s->consumed || s->read_buffer == nullptr ? s->line_start : c->offset;
  *at_end = refill_at(f, at);
  return s->read_buffer != nullptr;
}

cstring *cfile_getline_buffer(cfile **f, const char *separator, cstring *line) {
  if (separator == nullptr || f == nullptr || *f == nullptr || line == nullptr) return nullptr;
  cfile *c = *f;
  cfile_state *s = cfile_state_of(c);
  if (s == nullptr) return nullptr;
  size_t seplen = strlen(separator);
  if (seplen == 0 || seplen >= static_cast<size_t>(CFILE_BUFFER_SIZE)) return nullptr;
  line->length = 0;
  if (line->buffer != nullptr) line->buffer[0] = '\0';
  bool at_end = false;
  if (!start_line(f, &at_end)) return nullptr;
  s->consumed = 0;
  s->line_start = c->offset - (s->read_end - s->read_pos);
  for (;;) {
    size_t avail = static_cast<size_t>(s->read_end - s->read_pos);
    size_t found = std::string_view(s->read_pos, avail).find(std::string_view(separator, seplen));
    if (found != std::string_view::npos) {
      char *hit = s->read_pos + found;
      if (!append(line, s->read_pos, hit + seplen)) return nullptr;
      s->read_pos = hit + seplen;
      break;
    }
    if (at_end) {
      if (!append(line, s->read_pos, s->read_end)) return nullptr;
      s->read_pos = s->read_end;
      break;
    }
    if (avail > seplen) {
      char *undecided = s->read_end - seplen;
      if (!append(line, s->read_pos, undecided)) return nullptr;
      s->read_pos = undecided;
    }
    at_end = refill_at(f, c->offset - (s->read_end - s->read_pos));
  }
  return line->length > 0 ? line : nullptr;
}
