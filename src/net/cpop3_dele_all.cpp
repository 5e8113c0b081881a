// cpop3_dele_all - mark a set of messages for deletion
//
// On a pipelining session the DELEs go out in windows of CPOP3_MOST_AHEAD
// before their replies are read, each reply then read as strictly as that
// of a single DELE; otherwise one DELE and its reply after the other. The
// server deletes them only when the session ends with QUIT.
#include <algorithm>
#include <cstdio>

#include "net/cpop3_internal.h"
#include "support/clog.h"

namespace {

// Sends "DELE <number>"; 0 when sent.
int send_dele(clog_info *log, cpop3 *pop3, int32_t number) {
  char digits[16];
  snprintf(digits, sizeof digits, "%d", number);
  int length = 0;
  char *command = cpop3_command_new("DELE", digits, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_dele(): malloc returned NULL, could not allocate memory");
    return -1;
  }
  const int sent = cpop3_send(log, pop3, command, length);
  if (sent != 0) clog(log, CLOG_ERROR, "cpop_dele(): could not send all data");
  cpop3_command_destroy(&command);
  return sent;
}

// Reads the reply to the DELE of `number`: 0 for "+OK".
int read_reply(clog_info *log, cpop3 *pop3, int32_t number) {
  char reply[CPOP3_REPLY_SIZE];
  if (cpop3_status_read(log, pop3, reply, "DELE") == CPOP3_OK) {
    clog(log, CLOG_DEBUG, "cpop3_dele(): deleted message %d", number);
    return 0;
  }
  clog(log, CLOG_ERROR, "cpop3_dele(): failed to delete message %d", number);
  return -1;
}

}  // namespace

int cpop3_dele_all(clog_info *log, cpop3 *pop3, const int32_t *numbers, int count, int *results) {
  for (int i = 0; i < count; ++i) results[i] = -1;
  if (pop3 == nullptr || pop3->ahead != 0) return 0;  // replies of other commands are due
  if (pop3->pipelining == 0) {
    int accepted = 0;
    for (int i = 0; i < count && pop3->lost == 0; ++i) {
      pop3->last = numbers[i];
      results[i] = cpop3_dele(log, pop3);
      if (results[i] == 0) ++accepted;
    }
    return accepted;
  }
  int accepted = 0;
  for (int start = 0; start < count && pop3->lost == 0; start += CPOP3_MOST_AHEAD) {
    const int end = std::min(count, start + CPOP3_MOST_AHEAD);
    int sent = start;
    for (; sent < end; ++sent) {
      clog(log, CLOG_TRACE, "cpop3_dele(): deleting message %d", numbers[sent]);
      if (send_dele(log, pop3, numbers[sent]) != 0) break;
      ++pop3->ahead;  // the replies of this window are due from now on
    }
    for (int i = start; i < sent; ++i) {
      --pop3->ahead;
      if (pop3->lost != 0) continue;
      pop3->last = numbers[i];
      results[i] = read_reply(log, pop3, numbers[i]);
      if (results[i] == 0) ++accepted;
    }
  }
  pop3->ahead = 0;
  return accepted;
}
