// post_message - post one message document to one delivery entry
//
// The form is "user", "password", "xml", then one upload per part file. The
// transfer handle is shared by every post of the run, so each option that
// points into this post's memory (form, header list, reply, error buffer) is
// cleared again after the transfer. libcurl would otherwise send
// "Expect: 100-continue" before a large form and wait a second for a reply
// that PHP's built-in server never gives; an empty Expect header (or, in a
// library without the header-list functions, a zero wait) avoids that
// without changing the form.
#include <cstdio>
#include <cstring>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/portable.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

// Zeroes a copy of a credential before releasing it.
void secret_free(cstring *secret) {
  if (secret != nullptr) cstring_free(cstring_wipe(secret));
}

using text = torvane::owned<cstring, cstring_free>;
using secret = torvane::owned<cstring, secret_free>;

cstring *copy_of(const char *value) {
  return cstring_import(value, static_cast<int>(strlen(value)));
}

// The URL as it may be logged: any user name and password in its authority
// part are left out. Printed as "%.*s%s" with (prefix, url, rest).
struct shown_url {
  int prefix;
  const char *rest;
};

shown_url url_for_log(const char *url) {
  // Without a scheme the library takes the URL as http and its authority
  // starts at once ("user:password@host/"); a "://" further on is not one.
  const char *authority = url;
  size_t scheme = strspn(url, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme > 0 && strncmp(url + scheme, "://", 3) == 0) authority = url + scheme + 3;
  size_t length = strcspn(authority, "/?#");
  const void *at = memrchr(authority, '@', length);
  if (at == nullptr) return {0, url};
  return {static_cast<int>(authority - url), static_cast<const char *>(at) + 1};
}

void set_tls_options(clog_info *log, const run_config *config, CURL *curl) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  if (config->ssl_cainfo != nullptr) {
    clog(log, CLOG_DEBUG, "SSL: Setting CURLOPT_CAINFO to %s", config->ssl_cainfo->buffer);
    setopt(curl, CURLOPT_CAINFO, config->ssl_cainfo->buffer);
  }
  if (config->ssl_capath != nullptr) {
    clog(log, CLOG_DEBUG, "SSL: Setting CURLOPT_CAPATH to %s", config->ssl_capath->buffer);
    setopt(curl, CURLOPT_CAPATH, config->ssl_capath->buffer);
  }
  switch (config->ssl_verify) {
    case 0:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to off");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      break;
    case 1:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to check for a domain");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 1L);
      setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      break;
    case 2:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to match domains");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    default:
      break;  // the library's defaults apply
  }
}

void set_transfer_options(clog_info *log, const run_config *config, CURL *curl, cstring *reply) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  if (config->log_level == CLOG_DEBUG) {
    setopt(curl, CURLOPT_VERBOSE, 1L);
    setopt(curl, CURLOPT_DEBUGFUNCTION, curl_error);
    setopt(curl, CURLOPT_DEBUGDATA, log);
  }
  setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
  setopt(curl, CURLOPT_WRITEDATA, reply);
  set_tls_options(log, config, curl);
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

// Accepted only when the transfer worked, the status is 2xx (or there is no
// HTTP status to read) and the reply is empty. A reply text is logged
// whatever the status, since it is the script's account of what went wrong.
int judge(clog_info *log, CURLcode result, const transfer &post, const cstring *reply,
          const char *url) {
  shown_url shown = url_for_log(url);
  if (result != CURLE_OK) {
    if (post.error[0] != '\0')
      clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: %s", shown.prefix, url, shown.rest,
           post.error);
    else
      clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: error %d", shown.prefix, url,
           shown.rest, static_cast<int>(result));
    return 0;
  }
  long status = 0;
  if (g_curl.dl_curl_easy_getinfo != nullptr)
    g_curl.dl_curl_easy_getinfo(post.curl, CURLINFO_RESPONSE_CODE, &status);
  const bool status_ok = status == 0 || (status >= 200 && status <= 299);
  if (!status_ok)
    clog(log, CLOG_ERROR, "cURL: Posting to %.*s%s failed: HTTP status %ld", shown.prefix, url,
         shown.rest, status);
  if (reply->length > 0) {
    clog(log, CLOG_FATAL, "PHP: %s", reply->buffer);
    return 0;
  }
  return status_ok ? 1 : 0;
}

int run_post(clog_info *log, const run_config *config, CURL *curl, xml_node *email,
             const cstring *url, const cstring *user, const cstring *password, const cstring *xml,
             cstring *reply) {
  transfer post(curl);
  if (add_text_field(log, &post.form_head, &post.form_tail, "user", user) < 0 ||
      add_text_field(log, &post.form_head, &post.form_tail, "password", password) < 0 ||
      add_text_field(log, &post.form_head, &post.form_tail, "xml", xml) < 0 ||
      add_sub_files(log, email, &post.form_head, &post.form_tail) < 0)
    return -1;
  auto setopt = g_curl.dl_curl_easy_setopt;
  setopt(curl, CURLOPT_HTTPPOST, post.form_head);
  avoid_expect_wait(post);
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
  return judge(log, result, post, reply, url->buffer);
}

}  // namespace

int post_message(clog_info *log, const run_config *config, CURL *curl, xml_node *email,
                 const char *url, const char *user, const char *password) {
  if (curl == nullptr || g_curl.dl_curl_easy_perform == nullptr) return 0;
  text url_copy(copy_of(url));
  text user_copy(copy_of(user));
  secret password_copy(copy_of(password));
  text xml(cxml_node_tostring(nullptr, email, 0));
  if (xml == nullptr) return 0;  // nothing to post, nothing counted
  text reply(cstring_new(0));
  if (url_copy == nullptr || user_copy == nullptr || password_copy == nullptr || reply == nullptr) {
    clog(log, CLOG_ERROR, "cURL: Out of memory, the email was not posted");
    return 0;
  }
  set_transfer_options(log, config, curl, reply.get());
  if (config->debug_xml != 0) {
    printf("XML:\n%s\n", xml->buffer);
    fflush(stdout);
  }
  int accepted = run_post(log, config, curl, email, url_copy.get(), user_copy.get(),
                          password_copy.get(), xml.get(), reply.get());
  return accepted > 0 ? 1 : 0;
}
