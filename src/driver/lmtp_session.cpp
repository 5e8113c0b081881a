// lmtp_session_run - one LMTP session: the dialogue and its transactions
//
// The dialogue is RFC 2033's: LHLO, then MAIL FROM, RCPT TO for each
// recipient (the ones lmtp_recipients does not take get 550), DATA, and one
// reply per accepted recipient once the message is posted. The message is
// stored while it arrives (the stored copy of pipe mode, in tmp_dir) and
// handed to lmtp_transaction_deliver. Replies go out when the session
// would wait for the client, so a pipelining client gets a group's
// replies at once. A session ends at QUIT, when the client closes, at a
// time limit or after too many commands it could not use (421), and once
// the service is asked to end, at its next command (421); a stop signal
// ends it at once, and a message whose replies were not sent is brought
// again by the client.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "driver/driver.h"
#include "driver/lmtp.h"
#include "driver/lmtp_internal.h"
#include "net/clmtp.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

// Commands refused in one session before it is ended.
constexpr int kMostErrors = 10;
// Recipients of one transaction (RFC 5321 asks for at least 100).
constexpr size_t kMostRecipients = 1000;

bool ending(void *context) {
  return static_cast<const std::atomic<bool> *>(context)->load() || run_end_asked();
}

std::string host_name() {
  char name[256] = "localhost";
#ifndef _WIN32
  if (gethostname(name, sizeof name - 1) != 0) snprintf(name, sizeof name, "localhost");
  name[sizeof name - 1] = '\0';
#endif
  return name;
}

struct session {
  clog_info *log;
  const run_config *config;
  xml_node *root;
  http_poster *poster;
  clmtp *s;
  std::string host;
  bool greeted = false;
  lmtp_transaction t;
};

void reset(session *ss) { ss->t = lmtp_transaction{}; }

void lhlo(session *ss, const clmtp_command &cmd) {
  clmtp *s = ss->s;
  reset(ss);
  ss->greeted = true;
  clog(ss->log, CLOG_DEBUG, "LMTP: LHLO %s", cmd.address);
  clmtp_reply(s, 250, "", ss->host.c_str(), true);
  clmtp_reply(s, 250, "", "PIPELINING", true);
  clmtp_reply(s, 250, "", "8BITMIME", true);
  clmtp_reply(s, 250, "", "ENHANCEDSTATUSCODES", true);
  char size[48];
  snprintf(size, sizeof size, "SIZE %lld", static_cast<long long>(ss->config->lmtp_max_size));
  clmtp_reply(s, 250, "", size);
}

void mail(session *ss, const clmtp_command &cmd) {
  if (!ss->greeted) return clmtp_reply(ss->s, 503, "5.5.1", "Say LHLO first");
  if (ss->t.mail) return clmtp_reply(ss->s, 503, "5.5.1", "Nested MAIL command");
  if (cmd.size > ss->config->lmtp_max_size)
    return clmtp_reply(ss->s, 552, "5.3.4", "Message size exceeds fixed limit");
  ss->t.mail = true;
  ss->t.sender = cmd.address;
  clmtp_reply(ss->s, 250, "2.1.0", "Sender ok");
}

void rcpt(session *ss, const clmtp_command &cmd) {
  if (!ss->t.mail) return clmtp_reply(ss->s, 503, "5.5.1", "Need MAIL before RCPT");
  if (ss->t.recipients.size() >= kMostRecipients)
    return clmtp_reply(ss->s, 452, "4.5.3", "Too many recipients");
  std::string text = std::string("<") + cmd.address + ">";
  if (!lmtp_recipient_accepted(ss->config, cmd.address)) {
    clog(ss->log, CLOG_WARN, "LMTP: refused the recipient %s: not in lmtp_recipients",
         text.c_str());
    return clmtp_reply(ss->s, 550, "5.1.1", (text + " Recipient address rejected").c_str());
  }
  ss->t.recipients.emplace_back(cmd.address);
  clmtp_reply(ss->s, 250, "2.1.5", (text + " Recipient ok").c_str());
}

// Every recipient gets the same reply (the message never got to a post).
void reply_all(session *ss, int code, const char *status, const char *text) {
  for (const std::string &to : ss->t.recipients)
    clmtp_reply(ss->s, code, status, ("<" + to + "> " + text).c_str());
}

// The MARK line of each recipient of a message that was not posted: `why`
// for every delivery entry, and the reply it got (0: none).
void mark_unposted(session *ss, const char *why, int code) {
  for (const std::string &to : ss->t.recipients) {
    message_mark_line line;
    message_mark_begin(&line.mark, nullptr);
    message_mark_skip_all(ss->log, &line.mark, ss->root, why);
    char ending[CLMTP_MAX_ADDRESS + 32];
    if (code != 0)
      snprintf(ending, sizeof ending, "rcpt <%s> %d", to.c_str(), code);
    else
      snprintf(ending, sizeof ending, "rcpt <%s> no reply", to.c_str());
    message_mark_write(ss->log, &line.mark, ending);
  }
}

// DATA: 354, the message into a new stored copy, then its delivery. False
// when the session is over.
bool data(session *ss) {
  clmtp *s = ss->s;
  if (!ss->t.mail || ss->t.recipients.empty()) {
    clmtp_reply(s, 503, "5.5.1", ss->t.mail ? "No valid recipients" : "Need MAIL before DATA");
    return true;
  }
  cfile_owner file(spool_file_new(ss->config->tmp, spool_kind::copy));
  if (file == nullptr) {
    clog(ss->log, CLOG_ERROR, "LMTP: could not make a stored copy in %s (%s)",
         spool_directory(ss->config->tmp).c_str(), strerror(errno));
    clmtp_reply(s, 451, "4.3.0", "Cannot store the message now");
    reset(ss);
    return true;
  }
  const std::string path = file->path;
  torvane::scope_exit remove([&] { (void)cfile_unlink(path.c_str()); });
  clog(ss->log, CLOG_DEBUG, "LMTP: DATA from <%s> for %zu recipients into %s", ss->t.sender.c_str(),
       ss->t.recipients.size(), path.c_str());
  clmtp_reply(s, 354, "", "Start mail input; end with <CRLF>.<CRLF>");
  if (clmtp_flush(ss->log, s) != 0) return false;
  cfile *f = file.get();
  int64_t size = 0;
  int error = 0;
  int got = clmtp_data_read(ss->log, s, &f, ss->config->lmtp_max_size, &size, &error);
  if (got == CLMTP_DATA_STORED && cfile_close(&f) != 0) {
    error = errno != 0 ? errno : EIO;
    got = CLMTP_DATA_NOT_STORED;
  }
  file.reset();
  if (got == CLMTP_DATA_LOST) {
    clog(ss->log, CLOG_WARN, "LMTP: the message from <%s> did not arrive whole: %s",
         ss->t.sender.c_str(), s->failure);
    if (s->timed_out != 0) clmtp_reply(s, 421, "4.4.2", "Timeout waiting for data");
    mark_unposted(ss, "not stored whole", s->timed_out != 0 ? 421 : 0);
    return false;
  }
  if (got == CLMTP_DATA_TOO_LARGE) {
    clog(ss->log, CLOG_WARN, "LMTP: the message from <%s> is over lmtp_max_size (%lld bytes)",
         ss->t.sender.c_str(), static_cast<long long>(ss->config->lmtp_max_size));
    reply_all(ss, 552, "5.3.4", "Message size exceeds fixed limit");
    mark_unposted(ss, "over lmtp_max_size", 552);
  } else if (got == CLMTP_DATA_NOT_STORED) {
    clog(ss->log, CLOG_ERROR, "LMTP: the stored copy %s could not be written (%s)", path.c_str(),
         strerror(error));
    reply_all(ss, 451, "4.3.0", "Cannot store the message now");
    mark_unposted(ss, "not stored", 451);
  } else {
    remove.cancel();  // the delivery settles the copy
    lmtp_transaction_deliver(ss->log, ss->config, ss->root, ss->poster, path.c_str(), ss->t, s);
  }
  reset(ss);
  return true;
}

// One command; false when the session is over.
bool command(session *ss, const clmtp_command &cmd, int *errors) {
  clmtp *s = ss->s;
  switch (cmd.verb) {
    case CLMTP_LHLO:
      lhlo(ss, cmd);
      return true;
    case CLMTP_MAIL:
      mail(ss, cmd);
      return true;
    case CLMTP_RCPT:
      rcpt(ss, cmd);
      return true;
    case CLMTP_DATA:
      return data(ss);
    case CLMTP_RSET:
      reset(ss);
      clmtp_reply(s, 250, "2.0.0", "Ok");
      return true;
    case CLMTP_NOOP:
      clmtp_reply(s, 250, "2.0.0", "Ok");
      return true;
    case CLMTP_VRFY:
      clmtp_reply(s, 252, "2.5.0", "Cannot VRFY user");
      return true;
    case CLMTP_QUIT:
      clmtp_reply(s, 221, "2.0.0", "Bye");
      return false;
    default:
      clmtp_reply(s, cmd.code, cmd.status, cmd.text);
      if (++*errors < kMostErrors) return true;
      clog(ss->log, CLOG_WARN, "LMTP: ending a session after %d commands it could not use",
           *errors);
      clmtp_reply(s, 421, "4.7.0", "Too many errors, closing the connection");
      return false;
  }
}

}  // namespace

void lmtp_session_run(clog_info *log, const run_config *config, xml_node *root, http_poster *poster,
                      csocket_fd fd, const std::atomic<bool> *stop) {
  clmtp_owner s(clmtp_new(fd, config->lmtp_timeout, config->lmtp_data_timeout));
  if (s == nullptr) {
    clog(log, CLOG_ERROR, "LMTP: out of memory: a connection is closed unanswered");
#ifndef _WIN32
    close(fd);
#endif
    return;
  }
  s->ending = ending;
  s->ending_context = const_cast<std::atomic<bool> *>(stop);
  session ss{log, config, root, poster, s.get(), host_name(), false, {}};
  clmtp_reply(s.get(), 220, "", (ss.host + " LMTP torvane ready").c_str());
  int errors = 0;
  for (;;) {
    clmtp_command cmd{};
    // Asked to end: the message just answered was the last one.
    const int got =
        ending(s->ending_context) ? CLMTP_READ_ENDING : clmtp_command_read(log, s.get(), &cmd);
    if (got == CLMTP_READ_ENDING) {
      clmtp_reply(s.get(), 421, "4.3.2", "Service shutting down");
      break;
    }
    if (got == CLMTP_READ_LOST) {
      if (s->timed_out != 0) {
        clog(log, CLOG_WARN, "LMTP: ending a session: %s", s->failure);
        clmtp_reply(s.get(), 421, "4.4.2", "Timeout waiting for a command");
      }
      break;
    }
    if (!command(&ss, cmd, &errors)) break;
  }
}
