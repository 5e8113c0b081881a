// cpop3_stat - ask for the message count, then for the message numbers
//
// The count comes from STAT; the numbers and sizes from the multi-line LIST
// reply, taken line by line (cpop3_multiline_read). The caller loops by the
// listing, which may be shorter than the count.
//
// The LIST reply cannot legitimately be longer than one 512-byte line
// (RFC 1939's limit) per message plus the status and terminator lines, nor
// list a number twice (the message would be fetched twice, and a DELE by
// that number would be ambiguous); such a reply is a protocol error and the
// session is abandoned. Lines without a number are passed over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/linkedlist.h"

static constexpr int64_t longest_line = 512;

// The STAT reply: "+OK count size"; values that cannot be read stay 0.
static int stat_count(clog_info *log, cpop3 *pop3) {
  char reply[CPOP3_REPLY_SIZE];
  int count = -1;
  if (cpop3_status_read(log, pop3, reply, "STAT") == CPOP3_OK) {
    count = 0;
    int size = 0;
    const char *rest = cpop3_parse_number(reply + 3, &count);
    if (rest != nullptr) cpop3_parse_number(rest, &size);
    if (count < 0) count = 0;
    clog(log, CLOG_DEBUG, "cpop3_stat(): %d messages, %d bytes", count, size);
  }
  clog(log, CLOG_DEBUG, "cpop3_stat(): finished statting");
  return count;
}

namespace {

struct listing {
  cpop3 *pop3 = nullptr;
  int32_t highest = 0;               // while the numbers ascend: the last one
  bool ascending = true;             // every number so far above the one before
  std::unordered_set<int32_t> seen;  // once they do not: every number listed so far
};

// Whether `number` was listed before. Servers list in ascending order, where
// that needs no table; the first number out of order fills one.
bool listed_before(listing &l, int32_t number) {
  if (l.ascending && number > l.highest) {
    l.highest = number;
    return false;
  }
  if (l.ascending) {
    l.ascending = false;
    l.seen.reserve(l.pop3->list->count + 1);
    for (linkedlist_node *n = l.pop3->list->head; n != nullptr; n = n->next)
      l.seen.insert(static_cast<const cpop3_message *>(n->data)->number);
  }
  return !l.seen.insert(number).second;
}

// Appends the number and size at the start of a listing line to pop3->list.
int take_number(clog_info *log, void *context, char *line, int, bool) {
  auto &l = *static_cast<listing *>(context);
  int number = 0;
  const char *rest = cpop3_parse_number(line, &number);
  if (rest == nullptr) return 0;  // not a listing line: nothing to fetch by it
  if (listed_before(l, number)) {
    clog(log, CLOG_ERROR, "cpop3_stat(): protocol error: LIST gave message %d twice", number);
    cpop3_fail(l.pop3, "protocol error: LIST gave message %d twice", number);
    return -1;
  }
  int size = -1;
  if (cpop3_parse_number(rest, &size) == nullptr || size < 0) size = -1;
  auto *entry = static_cast<cpop3_message *>(calloc(1, sizeof(cpop3_message)));
  if (entry == nullptr || linkedlist_add(l.pop3->list, entry) != 1) {
    free(entry);
    clog(log, CLOG_ERROR, "cpop3_stat(): could not malloc memory!");
    cpop3_fail(l.pop3, "out of memory for the listing");
    return -1;
  }
  entry->number = number;
  entry->size = size;
  clog(log, CLOG_TRACE, "cpop3_stat(): adding %d to the msgno list", number);
  return 0;
}

}  // namespace

int cpop3_stat(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_stat(): statting");
  if (cpop3_send(log, pop3, "STAT\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not write all chars to server");
    return -1;
  }
  int count = stat_count(log, pop3);
  if (count <= 0) return count;
  if (cpop3_send(log, pop3, "LIST\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not write all chars to server");
    return -1;
  }
  int status = CPOP3_BAD;
  try {
    listing l;
    l.pop3 = pop3;
    const int64_t limit = longest_line * (static_cast<int64_t>(count) + 2);
    status = cpop3_multiline_read(log, pop3, limit, "LIST", take_number, &l);
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "cpop3_stat(): could not allocate memory");
    cpop3_fail(pop3, "out of memory for the listing");
    cpop3_abandon(log, pop3);
  }
  if (status == CPOP3_OK) {
    linkedlist_iterate(pop3->list);
    clog(log, CLOG_TRACE, "cpop3_stat(): Found the end of the 'LIST' output.");
  } else if (status == CPOP3_BAD) {
    linkedlist_clear(pop3->list);
    return -1;
  }
  return count;
}
