// cpop3_next_message - the listing entry cpop3_retr or cpop3_skip takes next
#include "net/cpop3_internal.h"
#include "support/linkedlist.h"

cpop3_message *cpop3_next_message(const cpop3 *pop3) {
  if (pop3 == nullptr || pop3->list == nullptr || pop3->list->cursor == nullptr) return nullptr;
  return static_cast<cpop3_message *>(pop3->list->cursor->data);
}
