// cpop3_skip - pass over the message at the cursor without retrieving it
//
// For a message handled on an earlier run, or one too large to fetch: its
// number becomes `last`, so that cpop3_dele can still delete it. A RETR
// asked for it ahead has its reply read and dropped, so that the replies
// stay in step.
#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/linkedlist.h"

int cpop3_skip(clog_info *log, cpop3 *pop3) {
  auto *message = static_cast<cpop3_message *>(linkedlist_next(pop3->list));
  if (message == nullptr) return -1;
  pop3->last = message->number;
  clog(log, CLOG_TRACE, "cpop3_skip(): passing over message %d", pop3->last);
  if (pop3->asked_count > 0 && pop3->asked[pop3->asked_first] == message->number) {
    cpop3_retr_drop_next(log, pop3);
    pop3->last = message->number;
    return pop3->lost == 0 ? 0 : -1;
  }
  return 0;
}
