// imap_box_start, _open, _end_session, _close - the sessions of one folder
//
// A session is opened for every collection (or once for an idling folder
// and again after a drop); the folder's state is opened with the first
// session and kept until the box is closed, when it is rewritten whole.
#include <cstring>
#include <ctime>

#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/oauth2.h"
#include "driver/pop3_internal.h"
#include "net/cimap.h"
#include "net/csasl.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

int tls_mode(imap_tls tls) {
  switch (tls) {
    case imap_tls::starttls:
      return CIMAP_TLS_STARTTLS;
    case imap_tls::imaps:
      return CIMAP_TLS_IMAPS;
    // Every value without a case of its own ends up as a connection without TLS, so a new imap_tls
    // value needs its own case above.
    default:
      return CIMAP_TLS_NONE;
  }
}

// AUTHENTICATE with a bearer token: the cached one, and when the server
// refuses it one new token and one more try. 0, or -1 (logged).
int bearer_login(clog_info *log, imap_box *box, cimap *imap) {
  const imap_entry &entry = *box->entry;
  // The second argument from the end of the setup changes with the round: `attempt > 0` is false
  // at first, which allows the cached token, and true in the second round, which demands a new
  // one. With a stale cached token, round 0 is refused with `fetched` false, and round 1 sends the
  // new token over the same connection. If round 0 already had to fetch its token, a refusal ends
  // the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    oauth2_secret token;
    bool fetched = false;
    std::string reason;
    if (oauth2_access_token(log, box->config, entry.oauth2.get(), attempt > 0, &token, &fetched,
                            &reason) != 0) {
      clog(log, CLOG_ERROR, "IMAP: %s: no access token: %s", box->name.c_str(), reason.c_str());
      return -1;
    }
    int length = 0;
    char *response = csasl_bearer_response(entry.auth, entry.user.c_str(), entry.host.c_str(),
                                           entry.port, token.text.c_str(), &length);
    if (response == nullptr) {
      clog(log, CLOG_ERROR, "IMAP: %s: the token cannot be sent (user or token unusable)",
           box->name.c_str());
      return -1;
    }
    const int done = cimap_authenticate(log, imap, csasl_mech_name(entry.auth), response);
    // Released before `done` is looked at, so that success, the break and the next round all leave
    // nothing behind.
    csasl_response_destroy(&response, length);
    if (done == 0) {
      // The login call does not give the token's expiry, so it is read back from the cache. A
      // cache that cannot be read leaves token_expires at 0, and the login still counts as done.
      oauth2_secret cached;
      int64_t expires = 0;
      box->token_expires =
          oauth2_cache_read(entry.oauth2.get(), time(nullptr), &cached, &expires) == 0 ? expires
                                                                                       : 0;
      return 0;
    }
    // The next try would use this same connection, so a lost one ends the loop too.
    if (imap->lost != 0 || fetched) break;  // a new token refused: no second one
    clog(log, CLOG_WARN, "IMAP: %s: the cached token was refused, asking for a new one",
         box->name.c_str());
  }
  return -1;
}

}  // namespace

// Nothing is opened here. The box keeps plain pointers to `entry` and `config`, so both must
// outlive it. A box that still has a session or a state must be closed first, because both
// pointers are overwritten with null.
void imap_box_start(imap_box *box, const imap_entry *entry, const run_config *config) {
  box->entry = entry;
  box->config = config;
  // User "ann" on host "h", port 993, folder "INBOX" gives "ann@h:993/INBOX", the label that log
  // lines carry.
  box->name =
      entry->user + "@" + entry->host + ":" + std::to_string(entry->port) + "/" + entry->folder;
  // A user name that already has an "@" is taken as the whole mailbox name; otherwise the host is
  // added, so "ann" on "h" becomes "ann@h".
  box->mailbox =
      entry->user.find('@') != std::string::npos ? entry->user : entry->user + "@" + entry->host;
  box->imap = nullptr;
  box->state = nullptr;
}

namespace {

// Connect, login and SELECT of the entry's folder: the session, or null
// (logged ERROR, `*failed` the step and the reason).
cimap *open_session(clog_info *log, imap_box *box, bool idle, std::string *failed) {
  const imap_entry &entry = *box->entry;
  const run_config *config = box->config;
  // The owner destroys the session on every early return below; only the release() at the end
  // hands it to the caller.
  cimap_owner imap(
      cimap_new(log, entry.host.c_str(), entry.port, config->imap_timeout, tls_mode(entry.tls)));
  if (imap == nullptr) {
    clog(log, CLOG_ERROR, "IMAP: %s: no session could be made", box->name.c_str());
    *failed = "no session could be made";
    return nullptr;
  }
  // These must be in place before cimap_connect, which may already negotiate TLS.
  imap->tls_settings.cainfo = config->ssl_cainfo != nullptr ? config->ssl_cainfo->buffer : nullptr;
  imap->tls_settings.capath = config->ssl_capath != nullptr ? config->ssl_capath->buffer : nullptr;
  imap->tls_settings.verify = config->ssl_verify;
  if (idle) imap->session_timeout = 0;
  // Each step runs only while `good` holds, so `step` names the last one tried. A refused login
  // leaves it at "login", SELECT is not sent, and the caller gets "login failed: " with the
  // reason.
  const char *step = "connect";
  bool good = cimap_connect(log, imap.get()) == 0;
  if (good) {
    step = "login";
    good = entry.auth != 0
               ? bearer_login(log, box, imap.get()) == 0
               : cimap_login(log, imap.get(), entry.user.c_str(), entry.password.c_str()) == 0;
  }
  if (good) {
    step = "select";
    good = cimap_select(log, imap.get(), entry.folder.c_str()) == 0;
  }
  // Deleting, moving and flagging as seen all change the folder, so a read-only one is unusable
  // even though SELECT succeeded. `step` is still "select" here, and the failure is reported under
  // that name.
  if (good && imap->read_only != 0) {
    clog(log, CLOG_ERROR, "IMAP: %s: the folder was opened read-only", box->name.c_str());
    good = false;
  }
  if (!good) {
    const std::string hint = strcmp(step, "connect") == 0
                                 ? tls_hint(entry.tls == imap_tls::imaps, true, imap->failure)
                                 : "";
    clog(log, CLOG_ERROR, "IMAP: %s: %s failed: %s%s", box->name.c_str(), step, imap->failure,
         hint.c_str());
    *failed = std::string(step) + " failed: " + imap->failure + hint;
    // LOGOUT comes after the failure text has been copied to *failed, since it can put its own
    // reason into imap->failure. It is left out when there is no connection to answer it.
    if (imap->lost == 0 && imap->state != CIMAP_STATE_DISCONNECTED)
      (void)cimap_logout(log, imap.get());
    return nullptr;
  }
  return imap.release();
}

}  // namespace

// Tries the settings without touching the folder's state or box->imap: the session lives only in
// this function. On failure `result` holds the step and reason that open_session wrote.
int imap_box_try(clog_info *log, imap_box *box, std::string *result) {
  cimap_owner imap(open_session(log, box, false, result));
  if (imap == nullptr) return -1;
  *result = std::string(box->entry->tls != imap_tls::none ? "TLS, " : "no TLS, ") +
            "logged in, folder selected, " + std::to_string(imap->exists) + " messages";
  if (cimap_logout(log, imap.get()) != 0) *result += " (LOGOUT not answered)";
  return 0;
}

// The previous session must have been ended, because box->imap is overwritten. It is set last, so
// a failure on the way does not leave a half-opened session in the box.
int imap_box_open(clog_info *log, imap_box *box, bool idle) {
  const run_config *config = box->config;
  const imap_entry &entry = *box->entry;
  std::string failed;
  cimap_owner imap(open_session(log, box, idle, &failed));
  if (imap == nullptr) return -1;
  // After a reconnect the state is still there and is used again, with the records made so far. If
  // it cannot be opened, the new session is logged out and destroyed by its owner.
  if (box->state == nullptr) {
    box->state = pop3_state_open(log, spool_path(config->tmp, ""), entry.host.c_str(), entry.port,
                                 entry.user.c_str(), entry.folder.c_str());
    if (box->state == nullptr) {
      (void)cimap_logout(log, imap.get());
      return -1;
    }
  }
  clog(log, CLOG_DEBUG, "IMAP: %s: selected, UIDVALIDITY %u, %u messages", box->name.c_str(),
       imap->uidvalidity, imap->exists);
  box->imap = imap.release();
  return 0;
}

// Does nothing without a session, so imap_box_close can call it after a failed collection has
// already ended the session. The state is left alone for the next imap_box_open.
void imap_box_end_session(clog_info *log, imap_box *box) {
  if (box->imap == nullptr) return;
  if (box->imap->lost == 0 && cimap_logout(log, box->imap) != 0)
    clog(log, CLOG_WARN, "IMAP: %s: LOGOUT was not answered: %s", box->name.c_str(),
         box->imap->failure);
  cimap_destroy(&box->imap);
}

int imap_box_close(clog_info *log, imap_box *box) {
  imap_box_end_session(log, box);
  // A box whose first session never came up has no state, and there is nothing to write: that
  // counts as success.
  if (box->state == nullptr) return 0;
  const int written = pop3_state_rewrite(log, box->state);
  // The state is freed even when the rewrite failed; the caller learns of that only from the
  // return value.
  pop3_state_destroy(&box->state);
  return written;
}
