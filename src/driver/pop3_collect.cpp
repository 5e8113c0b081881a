// pop3_collect - poll every configured mailbox once
//
// The last configured mailbox is polled first (the sessions are taken off the
// end of the list). From each, at most max_pop3_messages messages are stored,
// the limit compared as unsigned so that a negative value sets none. A
// message is marked for deletion on the server only once its file is stored
// whole and its path is queued for delivery.
//
// The server deletes the marked messages when the session ends with QUIT;
// from then on the stored files are the only copies. So before QUIT the
// stored files are forced to storage, once for the whole session (one
// syncfs of the spool's file system rather than an fsync per message); when
// that fails, QUIT is not sent and the server keeps every message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "net/cpop3.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

struct retrieved {
  uint32_t stored = 0;  // paths queued, the last entries of message_list
  uint32_t marked = 0;  // of them, marked for deletion on the server
};

// Stores up to the limit of the mailbox's messages and queues their paths.
retrieved retrieve(clog_info *log, cpop3 *pop3, const char *name_template, const run_config *config,
                   linkedlist *message_list) {
  const auto limit = static_cast<uint32_t>(config->max_pop3_messages);
  const int count = cpop3_stat(log, pop3);
  retrieved got;
  for (int i = 0; i < count && static_cast<uint32_t>(i) < limit; ++i) {
    char *path = cpop3_retr(log, pop3, name_template);
    if (path == nullptr) {
      // Once the listing is used up every further turn could only fail the
      // same way (cpop3_retr has said so): a server that claims two billion
      // messages must not keep the run looping.
      if (pop3->list == nullptr || pop3->list->cursor == nullptr) break;
      continue;
    }
    if (linkedlist_add(message_list, path) != 1) {
      // Not queued, so not deleted either: it stays on the server and in
      // the temporary directory.
      clog(log, CLOG_ERROR, "POP3: out of memory, the email stays in %s", path);
      free(path);
      continue;
    }
    ++got.stored;
    if (pop3->delete_flag != 0 && cpop3_dele(log, pop3) == 0) ++got.marked;
  }
  return got;
}

// Forces the stored messages to storage: the last `stored` entries of
// message_list, all made from `name_template`. 0, or -1 (logged) on failure.
int sync_stored(clog_info *log, const char *name_template, linkedlist *message_list,
                uint32_t stored) {
#ifdef _WIN32
  (void)name_template;
  uint32_t total = linkedlist_size(message_list);
  for (uint32_t i = total - stored; i < total; ++i) {
    // _commit needs a handle open for writing.
    cfile *file = cfile_open(static_cast<const char *>(linkedlist_get(message_list, i)), O_RDWR);
    int result = file != nullptr ? cfile_sync(&file) : -1;
    if (file != nullptr) {
      cfile_close(&file);
      cfile_free(&file);
    }
    if (result != 0) {
      clog_perror(log, CLOG_ERROR, "POP3: could not sync the stored emails");
      return -1;
    }
  }
  return 0;
#else
  (void)message_list;
  (void)stored;
  if (name_template == nullptr) return -1;
  const char *slash = strrchr(name_template, '/');
  cstring *dir = slash == nullptr
                     ? cstring_import(".", 1)
                     : cstring_import(name_template, static_cast<int>(slash - name_template) + 1);
  int fd = dir != nullptr ? open(dir->buffer, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  cstring_free(dir);
  int result = fd >= 0 ? syncfs(fd) : -1;
  if (fd >= 0) close(fd);
  if (result != 0) {
    clog_perror(log, CLOG_ERROR, "POP3: could not sync the stored emails");
    return -1;
  }
  return 0;
#endif
}

// One mailbox: connect, log in, retrieve, make the stored messages durable,
// quit; always released.
void poll_mailbox(clog_info *log, cpop3 *pop3, const run_config *config, linkedlist *message_list) {
  const char *name_template =
      config->mail_template != nullptr ? config->mail_template->buffer : nullptr;
  if (pop3->user == nullptr || pop3->password == nullptr) {
    clog(log, CLOG_ERROR, "POP3: User or Password was NULL, skipping");
  } else if (cpop3_connect(log, pop3) == 0) {
    retrieved got;
    if (cpop3_user(log, pop3, pop3->user->buffer) == 0 &&
        cpop3_pass(log, pop3, pop3->password->buffer) == 0)
      got = retrieve(log, pop3, name_template, config, message_list);
    if (got.marked == 0 || sync_stored(log, name_template, message_list, got.stored) == 0) {
      if (got.marked > 0)
        clog(log, CLOG_DEBUG, "POP3: %u stored emails synced to disk", got.stored);
      cpop3_quit(log, pop3);
    } else {
      clog(log, CLOG_ERROR, "POP3: not quitting, the server keeps its emails");
    }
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
