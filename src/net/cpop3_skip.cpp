// cpop3_skip - pass over the message at the cursor without retrieving it
//
// For a message handled on an earlier run, or one too large to fetch: its
// number becomes `last`, so that cpop3_dele can still delete it.
#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/linkedlist.h"

int cpop3_skip(clog_info *log, cpop3 *pop3) {
  auto *message = static_cast<cpop3_message *>(linkedlist_next(pop3->list));
  if (message == nullptr) return -1;
  pop3->last = message->number;
  clog(log, CLOG_TRACE, "cpop3_skip(): passing over message %d", pop3->last);
  return 0;
}
