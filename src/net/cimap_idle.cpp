// cimap_idle_start, cimap_idle_wait, cimap_idle_done - waiting for new mail
//
// While idling, the server sends untagged news whenever it likes (EXISTS
// for new mail, "OK still here" to keep the connection open). The wait
// only watches the connection; once a response begins it is read whole
// with the ordinary per-read time-out, so a wait that ends on its time-out
// never leaves half a response behind. The session deadline does not run
// while idling (the wait bounds itself); DONE starts it afresh for the
// collection that follows.
#include <cerrno>

#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

int cimap_idle_start(clog_info *log, cimap *imap) {
  clog(log, CLOG_TRACE, "cimap_idle_start(): starting IDLE");
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED) {
    clog(log, CLOG_ERROR, "cimap_idle_start(): no folder is selected");
    return -1;
  }
  if (imap->cap_idle == 0) {
    clog(log, CLOG_ERROR, "cimap_idle_start(): the server does not offer IDLE");
    cimap_fail(imap, "the server does not offer IDLE");
    return -1;
  }
  if (cimap_command_send(log, imap, "IDLE", imap->idle_tag, sizeof imap->idle_tag) != 0) return -1;
  cimap_reply reply{};
  const int status = cimap_await(log, imap, "cimap_idle_start", imap->idle_tag, &reply, true);
  if (status != CIMAP_DATA) {
    if (status > 0) clog(log, CLOG_ERROR, "cimap_idle_start(): refused: %s", imap->failure);
    return -1;
  }
  imap->state = CIMAP_STATE_IDLING;
  if (imap->sock != nullptr) csocket_set_end(log, imap->sock, 0);
  return 0;
}

// Whether a response is there to be read before `deadline`: 1 yes, 0 no
// (the time is up, or a stop signal came), -1 the wait failed.
static int ready(clog_info *log, cimap *imap, long long deadline) {
  if (imap->in_end > imap->in_start || imap->source != nullptr) return 1;
  if (csocket_pending(log, imap->sock) != 0) return 1;
  for (;;) {
    if (g_cfile_stop != 0) return 0;
    const int got = csocket_wait(imap->sock->fd, false, deadline);
    if (got >= 0) return got;
    if (errno != EINTR) {
      csocket_fail_system(imap->sock, "waiting in IDLE");
      cimap_fail_socket(imap, "the wait in IDLE failed");
      cimap_abandon(log, imap);
      return -1;
    }
  }
}

int cimap_idle_wait(clog_info *log, cimap *imap, int seconds, bool *exists) {
  *exists = false;
  if (imap->lost != 0 || imap->state != CIMAP_STATE_IDLING) return -1;
  const long long deadline = csocket_deadline(seconds > 0 ? seconds : 0);
  for (;;) {
    if (imap->exists_seen != 0) {
      imap->exists_seen = 0;
      *exists = true;
      return 1;
    }
    const int got = ready(log, imap, deadline);
    if (got <= 0) return got;
    cimap_reply reply{};
    if (cimap_response_read(log, imap, &reply) != 0) return -1;
    if (reply.kind == CIMAP_REPLY_UNTAGGED && reply.status == CIMAP_BYE) {
      clog(log, CLOG_ERROR, "cimap_idle_wait(): the server ended the session: %s", reply.text);
      cimap_fail(imap, "the server ended the session: %s", reply.text);
      cimap_abandon(log, imap);
      return -1;
    }
    if (reply.kind != CIMAP_REPLY_UNTAGGED)
      return cimap_protocol_error(log, imap, "cimap_idle_wait", "a reply while idling");
  }
}

int cimap_idle_done(clog_info *log, cimap *imap) {
  clog(log, CLOG_TRACE, "cimap_idle_done(): ending IDLE");
  if (imap->lost != 0 || imap->state != CIMAP_STATE_IDLING) return -1;
  if (imap->sock != nullptr)
    csocket_set_end(log, imap->sock, imap->session_timeout > 0 ? imap->session_timeout : 0);
  if (cimap_send(log, imap, "DONE\r\n", 6) != 0) return -1;
  cimap_reply reply{};
  const int status = cimap_await(log, imap, "cimap_idle_done", imap->idle_tag, &reply);
  if (status < 0) return -1;
  imap->state = CIMAP_STATE_SELECTED;
  if (status == CIMAP_OK) return 0;
  clog(log, CLOG_ERROR, "cimap_idle_done(): IDLE ended with: %s", imap->failure);
  return -1;
}
