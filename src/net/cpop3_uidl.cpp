// cpop3_uidl - the server's unique id of every listed message
//
// RFC 1939: "n unique-id" per line, the id 1 to 70 characters from 0x21 to
// 0x7E. The ids are what a run remembers between sessions, since message
// numbers change as soon as messages are deleted; an id of another shape is
// not stored, so that its message is handled as on a server without UIDL.
#include <algorithm>
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

static constexpr int64_t longest_line = 512;
static constexpr int64_t longest_listing = 64 * 1024 * 1024;

// The listing entry of message `number`, or null.
static cpop3_message *entry_for(const cpop3 *pop3, int number) {
  for (linkedlist_node *n = pop3->list->head; n != nullptr; n = n->next) {
    auto *message = static_cast<cpop3_message *>(n->data);
    if (message->number == number) return message;
  }
  return nullptr;
}

// Stores the id at `text` (up to the line's end) in `message`; -1 when it
// is not a valid unique id.
static int take_id(cpop3_message *message, const char *text) {
  while (*text == ' ') ++text;
  size_t length = strcspn(text, "\r\n");
  if (length == 0 || length > 70) return -1;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < 0x21 || text[i] > 0x7e) return -1;
  memcpy(message->uid, text, length);
  message->uid[length] = '\0';
  return 0;
}

static void take_ids(clog_info *log, cpop3 *pop3, const char *text) {
  for (const char *line = cpop3_nextline(text); line != nullptr && *line != '\0';
       line = cpop3_nextline(line)) {
    if (*line == '.') return;
    int number = 0;
    const char *rest = cpop3_parse_number(line, &number);
    if (rest == nullptr) continue;
    cpop3_message *message = entry_for(pop3, number);
    if (message == nullptr) continue;  // not in the listing: nothing to do with it
    if (take_id(message, rest) != 0)
      clog(log, CLOG_WARN, "cpop3_uidl(): message %d has no usable unique id", number);
  }
}

int cpop3_uidl(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_uidl(): asking for the unique ids");
  pop3->has_uidl = 0;
  if (cpop3_send(log, pop3, "UIDL\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_uidl(): could not write all chars to server");
    return -1;
  }
  cstring *text = cstring_new(0);
  if (text == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_uidl(): could not allocate memory");
    cpop3_abandon(log, pop3);  // the reply is coming and would not be read
    return -1;
  }
  const int64_t count = linkedlist_size(pop3->list);
  const int64_t limit = std::min(longest_listing, longest_line * (count + 2));
  int result = -1;
  if (cpop3_multiline_read(log, pop3, text, limit, "cpop3_uidl(): UIDL") == 0 &&
      cpop3_iserror(log, text->buffer) == 0) {
    take_ids(log, pop3, text->buffer);
    pop3->has_uidl = 1;
    result = 0;
  }
  cstring_free(text);
  clog(log, CLOG_DEBUG, "cpop3_uidl(): finished, %s",
       pop3->has_uidl != 0 ? "ids stored" : "no ids");
  return result;
}
