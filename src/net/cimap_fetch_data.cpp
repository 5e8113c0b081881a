// cimap_fetch_data - one FETCH response, and the bodies the client waits for
//
// The body of a UID asked for is streamed into its target's file as it
// arrives, from the literal's bytes counted off by its length, NUL bytes
// stored as spaces. A FETCH of another message (a flag change the server
// reports on its own) is read and passed over. A body given for a UID
// asked for twice, or before a UID item that then names another message,
// breaks the client's trust in what it stored: the session is lost. When
// several UIDs are asked for, a body that comes before its UID cannot be
// placed: it is read and dropped, and its target marked for a fetch of its
// own.
#include <algorithm>
#include <cstring>

#include "net/cimap_internal.h"
#include "support/cfile.h"

namespace {
struct body_sink {
  cimap_fetch_target *target;
};
}  // namespace

static int store_run(void *context, const char *bytes, int count) {
  auto *sink = static_cast<body_sink *>(context);
  cimap_fetch_target *t = sink->target;
  if (t->file == nullptr || t->write_failed != 0) return 0;
  char clean[4096];
  while (count > 0) {
    const int n = std::min(count, static_cast<int>(sizeof clean));
    memcpy(clean, bytes, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      if (clean[i] == '\0') clean[i] = ' ';
    if (cfile_write(t->file, clean, static_cast<size_t>(n)) != n) {
      t->write_failed = 1;  // read on: the session stays in step
      return 0;
    }
    bytes += n;
    count -= n;
  }
  return 0;
}

// The body value: a literal (streamed or dropped), NIL, or a quoted string.
static int body(clog_info *log, cimap *imap, cimap_fetch_target *t, int64_t max_size, bool ours) {
  const int c = cimap_peek(log, imap);
  if (c < 0) return -1;
  if (c != '{') {
    char text[CIMAP_ATOM_SIZE];
    bool nil = false;
    const int n = cimap_string(log, imap, text, sizeof text, &nil);
    if (n < 0) return -1;
    if (ours && !nil) {
      body_sink sink{t};
      store_run(&sink, text, n);
      t->size = n;
      t->stored = 1;
    }
    return 0;
  }
  uint64_t length = 0;
  if (cimap_literal_open(log, imap, &length) != 0) return -1;
  if (!ours) {
    const int64_t bound = max_size > 0 ? max_size + CIMAP_DROP_LIMIT : CIMAP_DROP_LIMIT;
    if (length > static_cast<uint64_t>(bound))
      return cimap_protocol_error(log, imap, "cimap_uid_fetch_into", "an unasked body too long");
    return cimap_literal_take(log, imap, length, nullptr, nullptr);
  }
  t->size = static_cast<int64_t>(length);
  if (max_size > 0 && t->size > max_size) {
    if (length - static_cast<uint64_t>(max_size) > static_cast<uint64_t>(CIMAP_DROP_LIMIT))
      return cimap_protocol_error(log, imap, "cimap_uid_fetch_into",
                                  "a message far larger than max_size");
    t->too_large = 1;
    return cimap_literal_take(log, imap, length, nullptr, nullptr);
  }
  body_sink sink{t};
  if (cimap_literal_take(log, imap, length, store_run, &sink) != 0) return -1;
  t->stored = 1;
  return 0;
}

// The target of `uid` in the table, or null.
static cimap_fetch_target *target_of(cimap_fetch_table *table, uint32_t uid) {
  if (table == nullptr || uid == 0) return nullptr;
  cimap_fetch_target *end = table->targets + table->count;
  cimap_fetch_target *t = std::lower_bound(
      table->targets, end, uid, [](const cimap_fetch_target &a, uint32_t u) { return a.uid < u; });
  return t != end && t->uid == uid ? t : nullptr;
}

int cimap_fetch_data(clog_info *log, cimap *imap, uint32_t number) {
  (void)number;
  cimap_fetch_table *table = imap->fetch;
  const int64_t max_size = table != nullptr ? table->max_size : 0;
  if (cimap_expect(log, imap, '(') != 0) return -1;
  uint32_t uid = 0;
  int64_t rfc822_size = 0;
  cimap_fetch_target *taken = nullptr;  // the target this response's body went to
  bool misplaced = false;               // a body came before the UID and was dropped
  for (bool first = true;; first = false) {
    int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == ')') break;
    if (!first && cimap_expect(log, imap, ' ') != 0) return -1;
    char name[CIMAP_ATOM_SIZE];
    if (cimap_atom(log, imap, name, sizeof name) < 0 || cimap_expect(log, imap, ' ') != 0)
      return -1;
    if (cimap_word_is(name, "UID")) {
      uint64_t v = 0;
      if (cimap_number(log, imap, UINT32_MAX, &v) != 0) return -1;
      if (v == 0 || (uid != 0 && v != uid))
        return cimap_protocol_error(log, imap, "cimap_uid_fetch_into", "a bad UID item");
      uid = static_cast<uint32_t>(v);
      if (taken != nullptr && uid != taken->uid)
        return cimap_protocol_error(log, imap, "cimap_uid_fetch_into",
                                    "a body given for another UID");
    } else if (cimap_word_is(name, "RFC822.SIZE")) {
      uint64_t v = 0;
      if (cimap_number(log, imap, UINT32_MAX, &v) != 0) return -1;
      rfc822_size = static_cast<int64_t>(v);
    } else if (cimap_word_is(name, "BODY[]") || cimap_word_is(name, "BODY[]<0>")) {
      if (taken != nullptr || misplaced)
        return cimap_protocol_error(log, imap, "cimap_uid_fetch_into",
                                    "a body given twice for one UID");
      // Before its UID a body is taken as the one asked for only when a
      // single UID was.
      cimap_fetch_target *t = uid != 0                                ? target_of(table, uid)
                              : table != nullptr && table->count == 1 ? table->targets
                                                                      : nullptr;
      misplaced = uid == 0 && t == nullptr && table != nullptr;
      if (t != nullptr && (t->stored != 0 || t->too_large != 0 || t->misplaced != 0))
        return cimap_protocol_error(log, imap, "cimap_uid_fetch_into",
                                    "a body given twice for one UID");
      if (body(log, imap, t, max_size, t != nullptr) != 0) return -1;
      taken = t;
    } else if (cimap_skip_value(log, imap, 0) != 0) {
      return -1;
    }
  }
  if (cimap_take(log, imap) != 0) return -1;  // the ")"
  if ((taken != nullptr || misplaced) && uid == 0)
    return cimap_protocol_error(log, imap, "cimap_uid_fetch_into", "a body without its UID");
  cimap_fetch_target *t = target_of(table, uid);
  if (misplaced && t != nullptr) {
    if (t->stored != 0 || t->too_large != 0 || t->misplaced != 0)
      return cimap_protocol_error(log, imap, "cimap_uid_fetch_into",
                                  "a body given twice for one UID");
    t->misplaced = 1;
  }
  if (t != nullptr && rfc822_size > 0) {
    t->full_size = rfc822_size;
    // A partial body that came whole is the message only when the server's
    // size agrees; a message larger than the limit is too large even when
    // its partial body fit.
    if (max_size > 0 && rfc822_size > max_size && t->stored != 0) {
      t->stored = 0;
      t->too_large = 1;
    }
  }
  return cimap_eol(log, imap);
}
