// cfile_getline_buffer - hand out the current line, with look-ahead
//
// Until cfile_getline_next takes it, the same line comes back on every
// call: an untaken line is re-read from line_start, which costs one seek and
// one buffer fill. That is what lets a nested MIME level leave a boundary
// line for the enclosing level to read again.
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

// Refills from the first undecided byte; true when the end of the file was
// reached (short fill or failed read).
static bool refill_at_pos(cfile **f) {
  cfile *c = *f;
  int got = cfile_buffer(f, -(c->read_end - c->read_pos));
  if (got < 0) {
    c->read_pos = c->read_end = c->read_buffer;
    return true;
  }
  return got < CFILE_BUFFER_SIZE;
}

cstring *cfile_getline_buffer(cfile **f, const char *separator, cstring *line) {
  if (separator == nullptr || f == nullptr || *f == nullptr || line == nullptr) return nullptr;
  cfile *c = *f;
  size_t seplen = strlen(separator);
  if (seplen == 0 || seplen >= static_cast<size_t>(CFILE_BUFFER_SIZE)) return nullptr;
  line->length = 0;
  if (line->buffer != nullptr) line->buffer[0] = '\0';
  bool at_end = false;
  if (!c->consumed || c->read_buffer == nullptr) {
    int got = cfile_buffer(f, c->line_start - c->offset);
    if (got < 0 || c->read_buffer == nullptr) return nullptr;
    at_end = got < CFILE_BUFFER_SIZE;
  }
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
    at_end = refill_at_pos(f);
  }
  return line->length > 0 ? line : nullptr;
}
