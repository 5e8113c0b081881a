// cmime_line_piece - read one piece of the current body line
//
// cfile_getline_buffer assembles a whole line in a growing string, which a
// body made of one 100 MiB line would turn into a 100 MiB allocation. The
// decoders only ever need a line's first bytes to classify it and can
// process the rest in pieces, so this reader works directly on the record's
// read buffer: a piece that lies inside one buffer fill is handed out in
// place, one that spans two fills is copied into a scratch string of at most
// one piece.
//
// It keeps the record's protocol state exactly as cfile_getline_buffer
// does: line_start is the start of the line handed out, consumed is 0 until
// the line is taken, and after cmime_line_next read_pos stands just past its
// CR LF. So a line left untaken is found again by whichever reader (this one
// or cfile_getline_buffer) the calling level uses, and the file offset of a
// buffer position p stays offset - (read_end - p).
//
// A line ends at the first CR LF. A CR that is the last byte of a full
// buffer fill is undecided until the next fill shows what follows it; a CR
// at the end of a short fill is followed by end of file and is an ordinary
// byte.

#include <algorithm>
#include <cstring>

#include "mime/cmime.h"

namespace {

// Refills the read buffer at file offset pos. Returns the bytes placed.
int64_t refill(cfile **f, int64_t pos) {
  cfile *c = *f;
  int got = cfile_buffer(f, pos - c->offset);
  if (got > 0) return got;
  // End of file or a failed read: an empty fill where the descriptor
  // stands (pos, unless the seek itself failed), so that the offset
  // identity holds and the next look there ends without another read.
  if (c->read_buffer != nullptr) {
    c->read_pos = c->read_end = c->read_buffer;
    c->read_base = c->offset;
  }
  return 0;
}

// Places read_pos at file offset pos and returns the bytes available there
// (0 at end of file). Reads only when pos lies outside the current fill (or
// the fill is stale: the record was moved or written through since).
int64_t available_at(cfile **f, int64_t pos) {
  cfile *c = *f;
  if (cfile_buffer_current(c) != 0) {
    int64_t start = c->read_base;
    int64_t fill = c->read_end - c->read_buffer;
    if (pos >= start && pos < start + fill) {
      c->read_pos = c->read_buffer + (pos - start);
      return start + fill - pos;
    }
    if (pos == start + fill && fill < CFILE_BUFFER_SIZE) {
      c->read_pos = c->read_end;  // a short fill ended the file here
      return 0;
    }
  }
  return refill(f, pos);
}

// Scans one stretch of the current fill starting at read_pos for the end of
// the line, looking at no more than `room` bytes for its start. Returns the
// bytes that belong to the piece; sets *ends when they end the line and
// *undecided when a CR at the end of a full fill must be looked at again.
int64_t scan(const cfile *c, int64_t avail, int64_t room, bool *ends, bool *undecided) {
  const char *p = c->read_pos;
  const char *limit = p + room;
  const char *s = p;
  while (s < limit) {
    auto *cr = static_cast<const char *>(memchr(s, '\r', static_cast<size_t>(limit - s)));
    if (cr == nullptr) break;
    if (cr + 1 < p + avail) {
      if (cr[1] == '\n') {
        *ends = true;
        return cr + 2 - p;
      }
      s = cr + 1;
      continue;
    }
    if (c->read_end - c->read_buffer < CFILE_BUFFER_SIZE) break;  // end of file follows
    *undecided = true;
    return cr - p;
  }
  return room;
}

bool keep(cmime_line *l, const char *bytes, int64_t n) {
  if (l->scratch == nullptr) {
    l->scratch = cstring_new(CMIME_LINE_PIECE + 2);
    if (l->scratch == nullptr) return false;
  }
  int32_t before = l->scratch->length;
  cstring_strcat_imp(l->scratch, bytes, static_cast<int>(n));
  return l->scratch->length == before + n;
}

}  // namespace

void cmime_line_piece(cfile **f, cmime_line *l, int64_t pos, int32_t cap) {
  const char *view = nullptr;
  int64_t length = 0;
  bool copied = false;
  bool ends = false;
  l->last = 0;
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
    cfile *c = *f;
    int64_t room = std::min<int64_t>(avail, cap - length);
    int64_t take = scan(c, avail, room, &ends, &undecided);
    if (undecided && take == 0) {
      avail = refill(f, at);  // look past the CR at the end of the fill
      if (avail == 0) {
        ends = true;
        break;
      }
      c = *f;
      room = std::min<int64_t>(avail, cap - length);
      undecided = false;
      take = scan(c, avail, room, &ends, &undecided);
    }
    if (copied) {
      if (!keep(l, c->read_pos, take)) break;
    } else {
      view = c->read_pos;
    }
    c->read_pos += take;
    length += take;
  }
  l->last = ends ? 1 : 0;
  l->length = static_cast<int32_t>(length);
  l->data = copied ? l->scratch->buffer : (view != nullptr ? view : "");
  if (copied) l->length = l->scratch->length;
  l->next = pos + l->length;
}
