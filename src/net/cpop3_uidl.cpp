// cpop3_uidl - the server's unique id of every listed message
//
// RFC 1939: "n unique-id" per line, the id 1 to 70 characters from 0x21 to
// 0x7E. The ids are what a run remembers between sessions, since message
// numbers change as soon as messages are deleted; an id of another shape
// (one of 10 KB, say) is not stored, so that its message alone is handled
// as on a server without UIDL. Each line finds its listing entry at once
// when UIDL keeps LIST's order and by a binary search otherwise, so a
// listing of a million messages takes time in proportion.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/linkedlist.h"

static constexpr int64_t longest_line = 512;

namespace {

// The listing's entries by message number: in LIST order, sorted by number
// when that order was not ascending already. UIDL lists the messages in the
// same order as LIST on every server met, so the entry after the last one
// found is looked at first; a binary search finds any other.
struct id_listing {
  cpop3 *pop3 = nullptr;
  std::vector<cpop3_message *> by_number;
  size_t next = 0;  // where the entry of the next line is looked for first

  cpop3_message *find(int32_t number) {
    if (next < by_number.size() && by_number[next]->number == number) return by_number[next++];
    auto at = std::lower_bound(by_number.begin(), by_number.end(), number,
                               [](const cpop3_message *m, int32_t n) { return m->number < n; });
    if (at == by_number.end() || (*at)->number != number) return nullptr;
    next = static_cast<size_t>(at - by_number.begin()) + 1;
    return *at;
  }
};

// Stores the id at `text` in `message`; -1 when it is not a valid unique id.
int take_id(cpop3_message *message, const char *text, bool cut) {
  while (*text == ' ') ++text;
  size_t length = strlen(text);
  if (cut || length == 0 || length > 70) return -1;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < 0x21 || text[i] > 0x7e) return -1;
  memcpy(message->uid, text, length);
  message->uid[length] = '\0';
  return 0;
}

int take_line(clog_info *log, void *context, char *line, int, bool cut) {
  auto &l = *static_cast<id_listing *>(context);
  int number = 0;
  const char *rest = cpop3_parse_number(line, &number);
  if (rest == nullptr) return 0;  // not a listing line
  cpop3_message *message = l.find(number);
  if (message == nullptr) return 0;  // not in the listing: nothing to do with it
  if (message->uid[0] != '\0') {
    clog(log, CLOG_ERROR, "cpop3_uidl(): protocol error: UIDL gave message %d twice", number);
    cpop3_fail(l.pop3, "protocol error: UIDL gave message %d twice", number);
    return -1;
  }
  if (take_id(message, rest, cut) != 0)
    clog(log, CLOG_WARN, "cpop3_uidl(): message %d has no usable unique id", number);
  return 0;
}

}  // namespace

int cpop3_uidl(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_uidl(): asking for the unique ids");
  pop3->has_uidl = 0;
  if (cpop3_send(log, pop3, "UIDL\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_uidl(): could not write all chars to server");
    return -1;
  }
  int status = CPOP3_BAD;
  try {
    id_listing l;
    l.pop3 = pop3;
    l.by_number.reserve(linkedlist_size(pop3->list));
    bool ascending = true;
    for (linkedlist_node *n = pop3->list->head; n != nullptr; n = n->next) {
      auto *message = static_cast<cpop3_message *>(n->data);
      message->uid[0] = '\0';
      ascending =
          ascending && (l.by_number.empty() || l.by_number.back()->number < message->number);
      l.by_number.push_back(message);
    }
    if (!ascending)
      std::sort(
          l.by_number.begin(), l.by_number.end(),
          [](const cpop3_message *a, const cpop3_message *b) { return a->number < b->number; });
    const int64_t limit = longest_line * (static_cast<int64_t>(linkedlist_size(pop3->list)) + 2);
    status = cpop3_multiline_read(log, pop3, limit, "UIDL", take_line, &l);
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "cpop3_uidl(): could not allocate memory");
    cpop3_fail(pop3, "out of memory for the unique ids");
    cpop3_abandon(log, pop3);  // the reply is coming and would not be read
  }
  if (status == CPOP3_OK) pop3->has_uidl = 1;
  if (status == CPOP3_BAD) {  // ids of half a listing: none is trusted
    for (linkedlist_node *n = pop3->list->head; n != nullptr; n = n->next)
      static_cast<cpop3_message *>(n->data)->uid[0] = '\0';
  }
  clog(log, CLOG_DEBUG, "cpop3_uidl(): finished, %s",
       pop3->has_uidl != 0 ? "ids stored" : "no ids");
  return status == CPOP3_OK ? 0 : -1;
}
