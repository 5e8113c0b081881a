// cpop3_stat - ask for the message count, then for the message numbers
//
// The count comes from STAT; the numbers and sizes from the multi-line LIST
// reply, which is gathered whole (cpop3_multiline_read). The caller loops by
// the count, which need not match the number of LIST entries.
//
// The LIST reply cannot legitimately be longer than one 512-byte line
// (RFC 1939's limit) per message plus the status and terminator lines; a
// reply past that is given up and the session abandoned.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

static constexpr int64_t longest_line = 512;
static constexpr int64_t longest_listing = 64 * 1024 * 1024;

// The STAT reply: "+OK count size"; values that cannot be read stay 0.
static int stat_count(clog_info *log, cpop3 *pop3) {
  char reply[CPOP3_REPLY_SIZE];
  int count = -1;
  if (cpop3_reply_read(log, pop3, reply) >= 0 && cpop3_iserror(log, reply) == 0) {
    count = 0;
    int size = 0;
    if (strncmp(reply, "+OK", 3) == 0) {
      const char *rest = cpop3_parse_number(reply + 3, &count);
      if (rest != nullptr) cpop3_parse_number(rest, &size);
    }
    clog(log, CLOG_DEBUG, "cpop3_stat(): %d messages, %d bytes", count, size);
  }
  clog(log, CLOG_DEBUG, "cpop3_stat(): finished statting");
  return count;
}

// Appends number and size at the start of each listing line to pop3->list.
static void take_numbers(clog_info *log, cpop3 *pop3, const char *text) {
  for (const char *line = cpop3_nextline(text); line != nullptr && *line != '\0';
       line = cpop3_nextline(line)) {
    if (*line == '.') {
      linkedlist_iterate(pop3->list);
      clog(log, CLOG_TRACE, "cpop3_stat(): Found the end of the 'LIST' output.");
      return;
    }
    int number = 0;
    const char *rest = cpop3_parse_number(line, &number);
    if (rest == nullptr) continue;
    int size = -1;
    if (cpop3_parse_number(rest, &size) == nullptr || size < 0) size = -1;
    auto *entry = static_cast<cpop3_message *>(calloc(1, sizeof(cpop3_message)));
    if (entry == nullptr) {
      clog(log, CLOG_ERROR, "cpop3_stat(): could not malloc memory!");
      continue;
    }
    entry->number = number;
    entry->size = size;
    clog(log, CLOG_TRACE, "cpop3_stat(): adding %d to the msgno list", number);
    if (linkedlist_add(pop3->list, entry) != 1) free(entry);
  }
}

int cpop3_stat(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_stat(): statting");
  if (cpop3_send(log, pop3, "STAT\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not write all chars to server");
    return -1;
  }
  int count = stat_count(log, pop3);
  if (count <= 0) return count;
  cstring *text = cstring_new(0);
  if (text == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not allocate memory");
    return count;
  }
  const int64_t limit = std::min(longest_listing, longest_line * (static_cast<int64_t>(count) + 2));
  if (cpop3_send(log, pop3, "LIST\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not write all chars to server");
  } else if (cpop3_multiline_read(log, pop3, text, limit, "cpop3_stat(): LIST") == 0 &&
             cpop3_iserror(log, text->buffer) == 0) {
    take_numbers(log, pop3, text->buffer);
  }
  cstring_free(text);
  return count;
}
