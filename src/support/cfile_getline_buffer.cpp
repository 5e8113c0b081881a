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

#include "support/cfile.h"

// Appends [from, to) to the line; false when memory ran out.
static bool append(cstring *line, const char *from, const char *to) {
  if (to <= from) return true;
  int32_t before = line->length;
  cstring_strcat_imp(line, from, static_cast<int>(to - from));
  return line->length != before;
}

// Refills at file offset `at`; true when the end of the file was reached
// (short fill or failed read). A failed read leaves an empty fill where the
// descriptor stands.
static bool refill_at(cfile **f, int64_t at) {
  cfile *c = *f;
  int got = cfile_buffer(f, at - c->offset);
  if (got < 0) {
    if (c->read_buffer != nullptr) {
      c->read_pos = c->read_end = c->read_buffer;
      c->read_base = c->offset;
    }
    return true;
  }
  return got < CFILE_BUFFER_SIZE;
}

// Places read_pos at the start of the line to hand out; *at_end tells
// whether a fill made here already reached the end of the file. A taken
// line is followed by the next one at read_pos; an untaken one comes back
// from line_start. Either is served from the buffer while the fill is
// current and holds it (the end of the file is then found by the next
// refill, as after any taken line).
static bool start_line(cfile **f, bool *at_end) {
  cfile *c = *f;
  bool current = cfile_buffer_current(c) != 0;
  int64_t fill = current ? c->read_end - c->read_buffer : 0;
  *at_end = false;
  if (current && c->consumed) return true;
  if (current && c->line_start >= c->read_base && c->line_start <= c->read_base + fill) {
    c->read_pos = c->read_buffer + (c->line_start - c->read_base);
    return true;
  }
  // A new record starts at line_start (0); a record moved since its fill
  // goes on where the descriptor now stands.
  int64_t at = !c->consumed || c->read_buffer == nullptr ? c->line_start : c->offset;
  *at_end = refill_at(f, at);
  return c->read_buffer != nullptr;
}

cstring *cfile_getline_buffer(cfile **f, const char *separator, cstring *line) {
  if (separator == nullptr || f == nullptr || *f == nullptr || line == nullptr) return nullptr;
  cfile *c = *f;
  size_t seplen = strlen(separator);
  if (seplen == 0 || seplen >= static_cast<size_t>(CFILE_BUFFER_SIZE)) return nullptr;
  line->length = 0;
  if (line->buffer != nullptr) line->buffer[0] = '\0';
  bool at_end = false;
  if (!start_line(f, &at_end)) return nullptr;
  c->consumed = 0;
  c->line_start = c->offset - (c->read_end - c->read_pos);
  for (;;) {
    size_t avail = static_cast<size_t>(c->read_end - c->read_pos);
    size_t found = std::string_view(c->read_pos, avail).find(std::string_view(separator, seplen));
    if (found != std::string_view::npos) {
      char *hit = c->read_pos + found;
      if (!append(line, c->read_pos, hit + seplen)) return nullptr;
      c->read_pos = hit + seplen;
      break;
    }
    if (at_end) {
      if (!append(line, c->read_pos, c->read_end)) return nullptr;
      c->read_pos = c->read_end;
      break;
    }
    if (avail > seplen) {
      char *undecided = c->read_end - seplen;
      if (!append(line, c->read_pos, undecided)) return nullptr;
      c->read_pos = undecided;
    }
    at_end = refill_at(f, c->offset - (c->read_end - c->read_pos));
  }
  return line->length > 0 ? line : nullptr;
}
