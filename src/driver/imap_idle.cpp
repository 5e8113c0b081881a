// imap_box_idle - an idling folder's sessions in the long-running mode
//
// The wait in IDLE is taken a second at a time, so that a request to end
// or to read the configuration again is seen within a second; the server's
// EXISTS ends it at once. A connection that died without a word is found
// at the next renewal, whose DONE and collection must be answered within
// imap_timeout.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/oauth2.h"
#include "net/cimap.h"
#include "support/clog.h"

namespace {

constexpr int kFirstRetry = 1;         // seconds before the first new connection
constexpr int kLastRetry = 5 * 60;     // the longest wait between connections
constexpr int kIdleRenewal = 29 * 60;  // RFC 2177: at most every 29 minutes

bool ending(const std::atomic<bool> *stop) { return stop->load() || run_end_asked(); }

}  // namespace

void imap_box_idle(clog_info *log, imap_box *box, xml_node *root, http_poster *poster,
                   const std::atomic<bool> *stop) {
  int retry = kFirstRetry;
  time_t next_try = 0;
  bool collect = true;
  const int renewal = std::min(kIdleRenewal, std::max(1, box->config->poll_interval));
  auto dropped = [&](const char *what) {
    if (box->imap != nullptr && box->imap->lost != 0)
      clog(log, CLOG_WARN, "IMAP: %s: %s: %s", box->name.c_str(), what, box->imap->failure);
    imap_box_end_session(log, box);
    next_try = time(nullptr) + retry;
    clog(log, CLOG_WARN, "IMAP: %s: connecting again in %d s", box->name.c_str(), retry);
    retry = std::min(retry * 2, kLastRetry);
  };
  while (!ending(stop)) {
    if (box->imap == nullptr) {
      if (time(nullptr) < next_try) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (imap_box_open(log, box, true) != 0) {
        dropped("the session could not be opened");
        continue;
      }
      collect = true;
    }
    if (collect) {
      if (imap_box_collect(log, box, root, poster) != 0) {
        dropped("the collection failed");
        continue;
      }
      collect = false;
      retry = kFirstRetry;  // a good session
      if (ending(stop)) break;
    }
    if (box->imap->exists_seen != 0) {
      collect = true;  // news during the collection
      continue;
    }
    if (cimap_idle_start(log, box->imap) != 0) {
      dropped("IDLE failed");
      continue;
    }
    const time_t started = time(nullptr);
    bool exists = false;
    int waited = 0;
    // A bearer token's session ends before its token does.
    const auto token_due = [&] {
      return box->token_expires != 0 && time(nullptr) >= box->token_expires - kOauth2ExpiryMargin;
    };
    while (!ending(stop) && !exists && time(nullptr) - started < renewal && !token_due()) {
      waited = cimap_idle_wait(log, box->imap, 1, &exists);
      if (waited < 0) break;
    }
    if (waited < 0) {
      dropped("the connection was lost while idling");
      continue;
    }
    if (cimap_idle_done(log, box->imap) != 0) {
      dropped("DONE was not answered");
      continue;
    }
    if (token_due() && !ending(stop)) {
      clog(log, CLOG_DEBUG, "IMAP: %s: the token expires: a new session", box->name.c_str());
      imap_box_end_session(log, box);
      box->token_expires = 0;
      continue;  // opened again at once, with a new token
    }
    // New mail, or a renewal: a collection either way (it retries kept
    // messages, and its commands prove the connection alive).
    collect = true;
    if (exists) clog(log, CLOG_DEBUG, "IMAP: %s: new mail announced", box->name.c_str());
  }
  (void)imap_box_close(log, box);
}
