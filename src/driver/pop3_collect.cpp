// pop3_collect - poll every configured mailbox once
//
// The last configured mailbox is polled first (the sessions are taken off the
// end of the list). From each, at most max_pop3_messages messages are stored,
// the limit compared as unsigned so that a negative value sets none. A
// message is deleted on the server only once its file is stored whole and
// its path is queued for delivery; the stored file is then the only copy.
#include <cstdint>
#include <cstdlib>

#include "driver/driver.h"
#include "net/cpop3.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

namespace {

// Stores up to the limit of the mailbox's messages and queues their paths.
void retrieve(clog_info *log, cpop3 *pop3, const run_config *config,
              linkedlist *message_list) {
  const char *name_template =
      config->mail_template != nullptr ? config->mail_template->buffer : nullptr;
  const auto limit = static_cast<uint32_t>(config->max_pop3_messages);
  const int count = cpop3_stat(log, pop3);
  for (int i = 0; i < count && static_cast<uint32_t>(i) < limit; ++i) {
    char *path = cpop3_retr(log, pop3, name_template);
    if (path == nullptr) continue;
    if (linkedlist_add(message_list, path) != 1) {
      // Not queued, so not deleted either: it stays on the server and in
      // the temporary directory.
      clog(log, CLOG_ERROR, "POP3: out of memory, the email stays in %s", path);
      free(path);
      continue;
    }
    if (pop3->delete_flag != 0) cpop3_dele(log, pop3);
  }
}

// One mailbox: connect, log in, retrieve, quit; always released.
void poll_mailbox(clog_info *log, cpop3 *pop3, const run_config *config,
                  linkedlist *message_list) {
  if (pop3->user == nullptr || pop3->password == nullptr) {
    clog(log, CLOG_ERROR, "POP3: User or Password was NULL, skipping");
  } else if (cpop3_connect(log, pop3) == 0) {
    if (cpop3_user(log, pop3, pop3->user->buffer) == 0 &&
        cpop3_pass(log, pop3, pop3->password->buffer) == 0)
      retrieve(log, pop3, config, message_list);
    cpop3_quit(log, pop3);
  }
  cpop3_disconnect(log, pop3);
}

}  // namespace

void pop3_collect(clog_info *log, linkedlist *pop3_list, const run_config *config,
                  linkedlist *message_list) {
  while (auto *pop3 = static_cast<cpop3 *>(linkedlist_remove_last(pop3_list)))
    poll_mailbox(log, pop3, config, message_list);
  linkedlist_del(pop3_list, nullptr);
}
