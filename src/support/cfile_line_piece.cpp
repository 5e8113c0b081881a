// cfile_line_piece - read one piece of the current line
//
// cfile_getline_buffer assembles a whole line in a growing string, which a
// body made of one 100 MiB line would turn into a 100 MiB allocation. A
// parser only ever needs a line's first bytes to classify it and can handle
// the rest in pieces, so this reader works directly on the record's read
// buffer: a piece that lies inside one buffer fill is handed out in place,
// one that spans two fills is copied into a scratch string of at most one
// piece.
//
// A line ends at the first CR LF. A CR that is the last byte of a full
// buffer fill is undecided until the next fill shows what follows it; a CR
// at the end of a short fill is followed by end of file and is an ordinary
// byte.
#include <algorithm>
#include <cstring>

#include "support/cfile_internal.h"

namespace {

// Places read_pos at file offset pos and returns the bytes available there
// (0 at end of file). Reads only when pos lies outside the current fill (or
// the fill is stale: the record was moved or written through since).
int64_t available_at(cfile **f, int64_t pos) {
  cfile *c = *f;
  if (cfile_buffer_current(c)) {
    cfile_state *s = c->state;
    int64_t start = s->read_base;
    int64_t fill = s->read_end - s->read_buffer;
    if (pos >= start && pos < start + fill) {
      s->read_pos = s->read_buffer + (pos - start);
      return start + fill - pos;
    }
    if (pos == start + fill && fill < CFILE_BUFFER_SIZE) {
      s->read_pos = s->read_end;  // a short fill ended the file here
      return 0;
    }
  }
  return cfile_buffer_at(f, pos);
}

// Scans one stretch of the current fill starting at read_pos for the end of
// the line, looking at no more than `room` bytes for its start. Returns the
// bytes that belong to the piece; sets *ends when they end the line and
// *undecided when a CR at the end of a full fill must be looked at again.
int64_t scan(const cfile_state *s, int64_t avail, int64_t room, bool *ends, bool *undecided) {
  const char *p = s->read_pos;
  const char *limit = p + room;
  const char *from = p;
  while (from < limit) {
    auto *cr = static_cast<const char *>(memchr(from, '\r', static_cast<size_t>(limit - from)));
    if (cr == nullptr) break;
    if (cr + 1 < p + avail) {
      if (cr[1] == '\n') {
        *ends = true;
        return cr + 2 - p;
      }
      from = cr + 1;
      continue;
    }
    if (s->read_end - s->read_buffer < CFILE_BUFFER_SIZE) break;  // end of file follows
    *undecided = true;
    return cr - p;
  }
  return room;
}

// Appends n bytes to the scratch string; false when memory ran out.
bool keep(cfile_line *l, const char *bytes, int64_t n) {
  if (l->scratch == nullptr) {
    l->scratch = cstring_new(CFILE_LINE_PIECE + 2);
    if (l->scratch == nullptr) return false;
  }
  int32_t before = l->scratch->length;
  cstring_strcat_imp(l->scratch, bytes, static_cast<int>(n));
  return l->scratch->length == before + n;
}

}  // namespace

void cfile_line_piece(cfile **f, cfile_line *l, int64_t pos, int32_t cap) {
  const char *view = nullptr;
  int64_t length = 0;
  bool copied = false;
  bool ends = false;
  l->last = false;
  if (l->scratch != nullptr) {
    l->scratch->length = 0;
    l->scratch->buffer[0] = 0;
  }
  while (length < cap && !ends) {
    if (view != nullptr && !copied) {
      // A second stretch is needed: keep the first before the buffer moves.
      if (!keep(l, view, length)) break;
      copied = true;
    }
    bool undecided = false;
    int64_t at = pos + length;
    int64_t avail = available_at(f, at);
    if (avail == 0) {
      ends = true;
      break;
    }
    cfile_state *s = (*f)->state;
    int64_t room = std::min<int64_t>(avail, cap - length);
    int64_t take = scan(s, avail, room, &ends, &undecided);
    if (undecided && take == 0) {
      avail = cfile_buffer_at(f, at);  // look past the CR at the end of the fill
      if (avail == 0) {
        ends = true;
        break;
      }
      room = std::min<int64_t>(avail, cap - length);
      undecided = false;
      take = scan(s, avail, room, &ends, &undecided);
    }
    if (copied) {
      if (!keep(l, s->read_pos, take)) break;
    } else {
      view = s->read_pos;
    }
    s->read_pos += take;
    length += take;
  }
  l->last = ends;
  l->length = static_cast<int32_t>(length);
  l->data = copied ? l->scratch->buffer : (view != nullptr ? view : "");
  if (copied) l->length = l->scratch->length;
  l->next = pos + l->length;
}
