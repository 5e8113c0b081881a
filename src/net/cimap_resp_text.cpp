// cimap_resp_text - the text of a status response and its response code
//
// The codes the client acts on are read by their grammar and applied to
// the session (UIDVALIDITY, UIDNEXT, CAPABILITY, COPYUID, TRYCREATE,
// READ-ONLY); any other code is passed over to its "]". The text itself
// runs to the line end; its start is kept for the log.
#include <cstring>

#include "net/cimap_internal.h"

// A uid-set of a single UID: its value, else 0 (a range or a list).
static uint32_t single_uid(const char *set) {
  uint64_t v = 0;
  for (const char *p = set; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v > UINT32_MAX) return 0;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  return v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

static int number32(clog_info *log, cimap *imap, uint32_t *value) {
  uint64_t v = 0;
  if (cimap_expect(log, imap, ' ') != 0 || cimap_number(log, imap, UINT32_MAX, &v) != 0) return -1;
  *value = static_cast<uint32_t>(v);
  return 0;
}

// Passes over the rest of an unknown code, up to its "]".
static int skip_code(clog_info *log, cimap *imap) {
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == ']') return 0;
    if (c == '\r' || c == '\n' || c == '\0')
      return cimap_protocol_error(log, imap, "cimap_response_read", "a response code not closed");
    if (cimap_take(log, imap) != 0) return -1;
  }
}

static int code(clog_info *log, cimap *imap, cimap_reply *reply) {
  if (cimap_take(log, imap) != 0) return -1;  // the "["
  char name[CIMAP_ATOM_SIZE];
  if (cimap_atom(log, imap, name, sizeof name) < 0) return -1;
  int i = 0;
  for (; name[i] != '\0' && i < static_cast<int>(sizeof reply->code) - 1; ++i)
    reply->code[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
  reply->code[i] = '\0';
  int result = 0;
  if (cimap_word_is(name, "UIDVALIDITY")) {
    result = number32(log, imap, &imap->uidvalidity);
  } else if (cimap_word_is(name, "UIDNEXT")) {
    result = number32(log, imap, &imap->uidnext);
  } else if (cimap_word_is(name, "CAPABILITY")) {
    result = cimap_capabilities(log, imap);
  } else if (cimap_word_is(name, "COPYUID")) {
    uint32_t validity = 0;
    char from[CIMAP_ATOM_SIZE], to[CIMAP_ATOM_SIZE];
    if (number32(log, imap, &validity) != 0 || cimap_expect(log, imap, ' ') != 0 ||
        cimap_atom(log, imap, from, sizeof from) < 0 || cimap_expect(log, imap, ' ') != 0 ||
        cimap_atom(log, imap, to, sizeof to) < 0)
      return -1;
    imap->copyuid_validity = validity;
    imap->copyuid_uid = single_uid(from) != 0 ? single_uid(to) : 0;
  } else if (cimap_word_is(name, "TRYCREATE")) {
    imap->trycreate = 1;
  } else if (cimap_word_is(name, "READ-ONLY")) {
    imap->read_only = 1;
  } else if (cimap_word_is(name, "READ-WRITE")) {
    imap->read_only = 0;
  } else {
    result = skip_code(log, imap);
  }
  if (result != 0) return -1;
  if (cimap_expect(log, imap, ']') != 0) return -1;
  if (cimap_peek(log, imap) == ' ') return cimap_take(log, imap);
  return imap->lost != 0 ? -1 : 0;
}

int cimap_resp_text(clog_info *log, cimap *imap, cimap_reply *reply) {
  reply->code[0] = '\0';
  reply->text[0] = '\0';
  if (cimap_peek(log, imap) == '[' && code(log, imap, reply) != 0) return -1;
  return cimap_text_line(log, imap, reply->text);
}
