// cimap_response_read - take one whole response from the server
//
// The first byte decides the kind: "+" a continuation, "*" an untagged
// response, anything else a tag. Untagged data updates the session as it
// is read (EXISTS, EXPUNGE, CAPABILITY, response codes) or goes to the
// operation waiting for it (FETCH, SEARCH); data the client has no use for
// is read by its grammar and dropped.
#include <cstring>

#include "net/cimap_internal.h"
#include "support/clog.h"

// A word that is no status becomes CIMAP_DATA, which untagged() takes as the name of a data
// response and tagged() turns away.
static int status_of(const char *word) {
  if (cimap_word_is(word, "OK")) return CIMAP_OK;
  if (cimap_word_is(word, "NO")) return CIMAP_NO;
  if (cimap_word_is(word, "BAD")) return CIMAP_BAD;
  if (cimap_word_is(word, "BYE")) return CIMAP_BYE;
  if (cimap_word_is(word, "PREAUTH")) return CIMAP_PREAUTH;
  return CIMAP_DATA;
}

// "* <number> <name> ..."
static int numbered(clog_info *log, cimap *imap) {
  // Read as 64 bits but capped at UINT32_MAX, so the narrowing casts below lose nothing.
  uint64_t n = 0;
  char name[CIMAP_ATOM_SIZE];
  if (cimap_number(log, imap, UINT32_MAX, &n) != 0 || cimap_expect(log, imap, ' ') != 0 ||
      cimap_atom(log, imap, name, sizeof name) < 0)
    return -1;
  if (cimap_word_is(name, "EXISTS")) {
    imap->exists = static_cast<uint32_t>(n);
    // cimap_select clears this once the folder is open, so finding it set later means a fresh
    // EXISTS came in.
    imap->exists_seen = 1;
  } else if (cimap_word_is(name, "EXPUNGE")) {
    // Checked before the decrement because the count is unsigned: with 3 messages, EXPUNGE 3
    // leaves 2, while EXPUNGE 4 ends the session. At 0 the decrement would wrap.
    if (n == 0 || n > imap->exists)
      return cimap_protocol_error(log, imap, "cimap_response_read", "EXPUNGE of no message");
    --imap->exists;
  } else if (cimap_word_is(name, "FETCH")) {
    if (n == 0) return cimap_protocol_error(log, imap, "cimap_response_read", "FETCH of 0");
    if (cimap_expect(log, imap, ' ') != 0) return -1;
    return cimap_fetch_data(log, imap, static_cast<uint32_t>(n));
  } else if (!cimap_word_is(name, "RECENT")) {
    // Unknown names may carry more data, so the whole line is passed over; RECENT has none and
    // shares the line end check below.
    return cimap_skip_line(log, imap);
  }
  return cimap_eol(log, imap);
}

static int untagged(clog_info *log, cimap *imap, cimap_reply *reply) {
  reply->kind = CIMAP_REPLY_UNTAGGED;
  reply->status = CIMAP_DATA;
  if (cimap_expect(log, imap, ' ') != 0) return -1;
  const int c = cimap_peek(log, imap);
  if (c < 0) return -1;
  // Peeking consumes nothing, so numbered() still finds this first digit.
  if (c >= '0' && c <= '9') return numbered(log, imap);
  char name[CIMAP_ATOM_SIZE];
  if (cimap_atom(log, imap, name, sizeof name) < 0) return -1;
  reply->status = status_of(name);
  if (reply->status != CIMAP_DATA) {
    // The space is optional, so a bare "* OK" line is accepted with empty text.
    if (cimap_peek(log, imap) == ' ' && cimap_take(log, imap) != 0) return -1;
    if (cimap_resp_text(log, imap, reply) != 0) return -1;
    const bool coded = reply->code[0] != '\0';
    clog(log, CLOG_DEBUG, "IMAP:: * %s %s%s%s%s", name, coded ? "[" : "", reply->code,
         coded ? "] " : "", reply->text);
    return 0;
  }
  if (cimap_word_is(name, "CAPABILITY")) {
    // The same parser serves the bracketed code, which closes with "]", so the line end is left to
    // this caller.
    if (cimap_capabilities(log, imap) != 0) return -1;
    return cimap_eol(log, imap);
  }
  if (cimap_word_is(name, "SEARCH")) return cimap_search_data(log, imap);
  return cimap_skip_line(log, imap);
}

static int continuation(clog_info *log, cimap *imap, cimap_reply *reply) {
  reply->kind = CIMAP_REPLY_CONTINUATION;
  reply->status = CIMAP_DATA;
  if (cimap_take(log, imap) != 0) return -1;
  if (cimap_peek(log, imap) == ' ' && cimap_take(log, imap) != 0) return -1;
  return cimap_text_line(log, imap, reply->text);
}

static int tagged(clog_info *log, cimap *imap, cimap_reply *reply) {
  reply->kind = CIMAP_REPLY_TAGGED;
  char word[CIMAP_ATOM_SIZE];
  if (cimap_atom(log, imap, reply->tag, sizeof reply->tag) < 0 ||
      cimap_expect(log, imap, ' ') != 0 || cimap_atom(log, imap, word, sizeof word) < 0)
    return -1;
  reply->status = status_of(word);
  // This relies on the constants' order: OK and NO must not sort above CIMAP_BAD, and BYE, PREAUTH
  // and DATA must.
  if (reply->status > CIMAP_BAD)
    return cimap_protocol_error(log, imap, "cimap_response_read", "a tagged reply not OK, NO, BAD");
  if (cimap_peek(log, imap) == ' ' && cimap_take(log, imap) != 0) return -1;
  if (cimap_resp_text(log, imap, reply) != 0) return -1;
  clog(log, CLOG_DEBUG, "IMAP:: %s %s %s", reply->tag, word, reply->text);
  return 0;
}

int cimap_response_read(clog_info *log, cimap *imap, cimap_reply *reply) {
  // Data lines never write these fields, so a reused record would otherwise show the previous
  // response's text.
  reply->tag[0] = reply->code[0] = reply->text[0] = '\0';
  // The bound counts per response, and cimap_search_data raises the limit for its own line, so
  // both are reset here.
  imap->line_seen = 0;
  imap->line_limit = CIMAP_MAX_LINE;
  const int c = cimap_peek(log, imap);
  if (c < 0) return -1;
  if (c == '+') return continuation(log, imap, reply);
  if (c == '*') {
    if (cimap_take(log, imap) != 0) return -1;
    return untagged(log, imap, reply);
  }
  return tagged(log, imap, reply);
}
