// post_message - post one message document to one delivery entry
//
// The form is "user", "password", "xml" (or "json"), then one upload per part file (with
// the receiver extras that are switched on: their fields after "xml", the
// raw message after the part files, their headers after "Expect:"). The
// transfer handle is shared by every post of the run, so each option that
// points into this post's memory (form, header list, reply, error buffer) is
// cleared again after the transfer. libcurl would otherwise send
// "Expect: 100-continue" before a large form and wait a second for a reply
// that PHP's built-in server never gives; an empty Expect header (or, in a
// library without the header-list functions, a zero wait) avoids that
// without changing the form.
//
// Two deadlines keep a hung receiver from holding the mail transfer agent's
// pipe: a connect time-out, and a stall time-out through the library's
// low-speed limit (fewer than kStallBytesPerSecond for that many seconds),
// so that a slow but moving upload of a large message is never cut. The
// progress callback ends the transfer once the run is asked to stop, unless
// the whole request has been sent: the receiver may then have the message
// already, and only its reply tells whether it does. Ending the transfer
// there would make the mail transfer agent (or a re-import) bring a message
// the receiver has, so the stop waits for the reply, as long as the stall
// time-out (kStopReplyWait without one), and the post ends as it says.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

// A transfer slower than this for http_stall_timeout seconds has stalled.
constexpr long kStallBytesPerSecond = 10;
// The longest part of a reply shown in the MARK line.
constexpr size_t kLongestShownReply = 200;
// How long a stop waits for the reply to a request sent whole, when there
// is no stall time-out.
constexpr int kStopReplyWait = 30;

// Zeroes a copy of a credential before releasing it.
void secret_free(cstring *secret) {
  cstring_wipe(secret);
  cstring_destroy(&secret);
}

using secret = torvane::owned<cstring, secret_free>;

cstring *copy_of(const char *value) {
  return cstring_import(value, static_cast<int>(strlen(value)));
}

// What the progress callback keeps of one transfer.
struct progress {
  int reply_wait = kStopReplyWait;  // seconds a stop waits once the request is sent
  bool waited = false;              // a stop came after the whole request was sent
  std::chrono::steady_clock::time_point stop_seen{};
};

// The progress callback: a non-zero result aborts the transfer. A stop
// before the last byte of the request was sent aborts at once: the
// receiver cannot have taken a request it did not get whole. After it,
// the reply is waited for, up to reply_wait seconds from the stop.
int stop_requested(void *data, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  if (g_cfile_stop == 0) return 0;
  auto *state = static_cast<progress *>(data);
  if (state == nullptr || ultotal <= 0 || ulnow < ultotal) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (!state->waited) {
    state->waited = true;
    state->stop_seen = now;
  }
  return now - state->stop_seen < std::chrono::seconds(state->reply_wait) ? 0 : 1;
}

void set_deadlines(const run_config *config, CURL *curl, progress *state) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  state->reply_wait = config->http_stall_timeout > 0 ? config->http_stall_timeout : kStopReplyWait;
  // Name look-ups must not use SIGALRM: the run handles its own signals.
  setopt(curl, CURLOPT_NOSIGNAL, 1L);
  setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config->http_connect_timeout));
  setopt(curl, CURLOPT_LOW_SPEED_LIMIT, config->http_stall_timeout > 0 ? kStallBytesPerSecond : 0L);
  setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config->http_stall_timeout));
  setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_requested);
  setopt(curl, CURLOPT_XFERINFODATA, static_cast<void *>(state));
  setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

void set_transfer_options(clog_info *log, const run_config *config, CURL *curl, cstring *reply,
                          progress *state) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  set_deadlines(config, curl, state);
  if (config->log_level == CLOG_DEBUG) {
    setopt(curl, CURLOPT_VERBOSE, 1L);
    setopt(curl, CURLOPT_DEBUGFUNCTION, curl_error);
    setopt(curl, CURLOPT_DEBUGDATA, log);
  }
  setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
  setopt(curl, CURLOPT_WRITEDATA, reply);
  curl_tls_options(log, config, curl);
}

// A plain field whose content is used by reference. The length is passed so
// that a document holding a zero byte is posted whole.
int add_text_field(clog_info *log, curl_httppost **head, curl_httppost **tail, const char *name,
                   const cstring *value) {
  CURLFORMcode code = g_curl.dl_curl_formadd(
      head, tail, CURLFORM_COPYNAME, name, CURLFORM_PTRCONTENTS, value->buffer,
      CURLFORM_CONTENTSLENGTH, static_cast<long>(value->length), CURLFORM_END);
  if (code == CURL_FORMADD_OK) return 0;
  clog(log, CLOG_ERROR, "cURL: Could not add the field %s to the form (%d)", name,
       static_cast<int>(code));
  return -1;
}

// The message document: XML text in the field "xml", or with the document
// setting json the JSON text in the field "json", typed application/json.
int add_document_field(clog_info *log, const run_config *config, curl_httppost **head,
                       curl_httppost **tail, const cstring *document) {
  if (config->document_json == 0) return add_text_field(log, head, tail, "xml", document);
  CURLFORMcode code = g_curl.dl_curl_formadd(
      head, tail, CURLFORM_COPYNAME, "json", CURLFORM_PTRCONTENTS, document->buffer,
      CURLFORM_CONTENTSLENGTH, static_cast<long>(document->length), CURLFORM_CONTENTTYPE,
      "application/json", CURLFORM_END);
  if (code == CURL_FORMADD_OK) return 0;
  clog(log, CLOG_ERROR, "cURL: Could not add the field json to the form (%d)",
       static_cast<int>(code));
  return -1;
}

// Owns what one transfer points at and clears it from the handle afterwards.
struct transfer {
  CURL *curl;
  curl_httppost *form_head = nullptr;
  curl_httppost *form_tail = nullptr;
  curl_slist *headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  explicit transfer(CURL *handle) : curl(handle) {}
  transfer(const transfer &) = delete;
  transfer &operator=(const transfer &) = delete;
  ~transfer() {
    auto setopt = g_curl.dl_curl_easy_setopt;
    setopt(curl, CURLOPT_HTTPPOST, static_cast<curl_httppost *>(nullptr));
    setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
    setopt(curl, CURLOPT_WRITEDATA, static_cast<void *>(nullptr));
    setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
    setopt(curl, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
    if (g_curl.dl_curl_formfree != nullptr && form_head != nullptr)
      g_curl.dl_curl_formfree(form_head);
    if (g_curl.dl_curl_slist_free_all != nullptr && headers != nullptr)
      g_curl.dl_curl_slist_free_all(headers);
  }
};

void avoid_expect_wait(transfer &post) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  if (g_curl.dl_curl_slist_append != nullptr && g_curl.dl_curl_slist_free_all != nullptr)
    post.headers = g_curl.dl_curl_slist_append(nullptr, "Expect:");
  if (post.headers != nullptr)
    setopt(post.curl, CURLOPT_HTTPHEADER, post.headers);
  else
    setopt(post.curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
}

// "refused "<first line of the reply>"" for the MARK line: at most
// kLongestShownReply bytes, a quote inside escaped (the log escapes control
// bytes).
void add_refusal(message_mark *mark, const char *url, const cstring *reply, double seconds) {
  size_t length = strcspn(reply->buffer, "\r\n");
  if (length > kLongestShownReply) {
    // The cut falls before a UTF-8 character it would split (at most the
    // three continuation bytes of one).
    length = kLongestShownReply;
    for (int back = 0;
         back < 3 && (static_cast<unsigned char>(reply->buffer[length]) & 0xc0) == 0x80; ++back)
      --length;
  }
  char verdict[16 + 2 * kLongestShownReply];
  size_t used = 0;
  for (const char *p = "refused \""; *p != '\0'; ++p) verdict[used++] = *p;
  for (size_t i = 0; i < length; ++i) {
    if (reply->buffer[i] == '"' || reply->buffer[i] == '\\') verdict[used++] = '\\';
    verdict[used++] = reply->buffer[i];
  }
  verdict[used++] = '"';
  verdict[used] = '\0';
  message_mark_entry(mark, url, verdict, seconds);
}

// An HTTP status that may be gone on a later try: the server or the script
// is in trouble now, or asks to be tried again later.
bool status_may_pass(long status) { return status >= 500 || status == 408 || status == 429; }

// Accepted only when the transfer worked, the status is 2xx (or there is no
// HTTP status to read) and the reply is empty. A reply text is logged
// whatever the status, since it is the script's account of what went wrong;
// with a 5xx, 408 or 429 status the post still counts as failed (the
// script or its server is in trouble now), not as refused.
post_outcome judge(clog_info *log, CURLcode result, const transfer &post, const cstring *reply,
                   const char *url, double seconds, message_mark *mark, const progress &state) {
  clog_url_shown shown = clog_url_parts(url);
  char verdict[CURL_ERROR_SIZE + 64];
  if (result != CURLE_OK) {
    const char *reason = post.error[0] != '\0' ? post.error : nullptr;
    if (reason == nullptr && g_curl.dl_curl_easy_strerror != nullptr)
      reason = g_curl.dl_curl_easy_strerror(result);
    if (result == CURLE_ABORTED_BY_CALLBACK && run_signal_name() != nullptr && state.waited) {
      // The receiver may have the message: say so, since a retry may
      // bring it a second time.
      snprintf(verdict, sizeof verdict, "failed (stopped by %s, no reply in %d s)",
               run_signal_name(), state.reply_wait);
      clog(log, CLOG_ERROR,
           "cURL: Posting to %.*s%s stopped by %s: the request was sent whole, but no reply "
           "came within %d s; the receiver may have the email",
           shown.prefix, url, shown.rest, run_signal_name(), state.reply_wait);
    } else if (result == CURLE_ABORTED_BY_CALLBACK && run_signal_name() != nullptr) {
      snprintf(verdict, sizeof verdict, "failed (stopped by %s)", run_signal_name());
      clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s stopped by %s", shown.prefix, url, shown.rest,
           run_signal_name());
    } else if (reason != nullptr) {
      snprintf(verdict, sizeof verdict, "failed (%s)", reason);
      clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: %s", shown.prefix, url, shown.rest,
           reason);
    } else {
      snprintf(verdict, sizeof verdict, "failed (error %d)", static_cast<int>(result));
      clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: error %d", shown.prefix, url,
           shown.rest, static_cast<int>(result));
    }
    message_mark_entry(mark, url, verdict, seconds);
    // A URL the library cannot use needs a person, not a retry.
    return result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL
               ? post_outcome::refused
               : post_outcome::failed;
  }
  long status = 0;
  if (g_curl.dl_curl_easy_getinfo != nullptr)
    g_curl.dl_curl_easy_getinfo(post.curl, CURLINFO_RESPONSE_CODE, &status);
  const bool status_ok = status == 0 || (status >= 200 && status <= 299);
  if (!status_ok)
    clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: HTTP status %ld", shown.prefix, url,
         shown.rest, status);
  if (reply->length > 0) clog(log, CLOG_FATAL, "PHP: %s", reply->buffer);
  if (!status_ok && (status_may_pass(status) || reply->length == 0)) {
    snprintf(verdict, sizeof verdict, "failed (HTTP %ld)", status);
    message_mark_entry(mark, url, verdict, seconds);
    return status_may_pass(status) ? post_outcome::failed : post_outcome::refused;
  }
  if (reply->length > 0) {
    add_refusal(mark, url, reply, seconds);
    return post_outcome::refused;
  }
  message_mark_entry(mark, url, "accepted", seconds);
  return post_outcome::accepted;
}

post_outcome run_post(clog_info *log, const run_config *config, CURL *curl, const cstring *url,
                      const cstring *user, const cstring *password, const cstring *xml,
                      const spool_parts *parts, cstring *reply, message_mark *mark,
                      const post_extras *extras, const progress &state) {
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  transfer post(curl);
  if (add_text_field(log, &post.form_head, &post.form_tail, "user", user) < 0 ||
      add_text_field(log, &post.form_head, &post.form_tail, "password", password) < 0 ||
      (xml != nullptr &&
       add_document_field(log, config, &post.form_head, &post.form_tail, xml) < 0) ||
      post_extras_fields(log, extras, &post.form_head, &post.form_tail) < 0 ||
      (parts != nullptr && add_sub_files(log, parts, &post.form_head, &post.form_tail,
                                         extras != nullptr ? extras->uploads : nullptr) < 0) ||
      post_extras_raw(log, extras, &post.form_head, &post.form_tail) < 0) {
    message_mark_entry(mark, url->buffer, "skipped (the form could not be built)", -1);
    return post_outcome::refused;
  }
  auto setopt = g_curl.dl_curl_easy_setopt;
  setopt(curl, CURLOPT_HTTPPOST, post.form_head);
  avoid_expect_wait(post);
  if (post_extras_headers(log, extras, &post.headers) < 0) {
    message_mark_entry(mark, url->buffer, "skipped (the headers could not be built)", -1);
    return post_outcome::refused;
  }
  if (post.headers != nullptr) setopt(curl, CURLOPT_HTTPHEADER, post.headers);
  // Without a way to read the status, let the library fail on 4xx and 5xx.
  if (g_curl.dl_curl_easy_getinfo == nullptr) setopt(curl, CURLOPT_FAILONERROR, 1L);
  setopt(curl, CURLOPT_ERRORBUFFER, post.error);
  setopt(curl, CURLOPT_URL, url->buffer);
  clog(log, CLOG_DEBUG, "Posting via cURL");
  CURLcode result = g_curl.dl_curl_easy_perform(curl);
  if (config->debug_curl != 0) {
    printf("CURL:\n%s\n", reply->buffer);
    fflush(stdout);
  }
  if (state.waited && result == CURLE_OK)
    clog(log, CLOG_WARN, "cURL: Stopped by %s after the request was sent whole: the reply came",
         run_signal_name());
  return judge(log, result, post, reply, url->buffer, seconds(), mark, state);
}

}  // namespace

post_outcome post_message(clog_info *log, const run_config *config, CURL *curl, const cstring *xml,
                          const spool_parts *parts, const char *url, const char *user,
                          const char *password, message_mark *mark, const post_extras *extras) {
  if (curl == nullptr || g_curl.dl_curl_easy_perform == nullptr) {
    message_mark_entry(mark, url, "skipped (no HTTP library)", -1);
    return post_outcome::failed;
  }
  if (g_cfile_stop != 0) {
    char verdict[64];
    snprintf(verdict, sizeof verdict, "skipped (stopped by %s)", run_signal_name());
    message_mark_entry(mark, url, verdict, -1);
    return post_outcome::failed;
  }
  cstring_owner url_copy(copy_of(url));
  cstring_owner user_copy(copy_of(user));
  secret password_copy(copy_of(password));
  cstring_owner reply(cstring_new(0));
  if (url_copy == nullptr || user_copy == nullptr || password_copy == nullptr || reply == nullptr) {
    clog(log, CLOG_ERROR, "cURL: Out of memory, the email was not posted");
    message_mark_entry(mark, url, "skipped (out of memory)", -1);
    return post_outcome::failed;
  }
  progress state;
  set_transfer_options(log, config, curl, reply.get(), &state);
  if (config->debug_xml != 0 && xml != nullptr) {
    printf("%s:\n%s\n", config->document_json != 0 ? "JSON" : "XML", xml->buffer);
    fflush(stdout);
  }
  return run_post(log, config, curl, url_copy.get(), user_copy.get(), password_copy.get(), xml,
                  parts, reply.get(), mark, extras, state);
}
