// post_extras_fields, post_extras_raw, post_extras_headers - what a post
// carries for the receiver beyond the document and its part files
//
// The signature covers the timestamp and the message's SHA-256, both sent as
// headers, so a receiver can check that the post came from this gateway and
// is fresh before it reads the body; the SHA-256 of the `raw` upload (or of
// the message it stores) then ties the body to it.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/delivery.h"
#include "support/cdigest.h"
#include "support/clog.h"

namespace {

// Adds the optional parts of a post to the libcurl form and header list that the caller owns and
// frees. Fields, raw upload and headers are separate steps because `run_post` places them at
// different points around the document, the part files and the Expect line. Each step treats
// missing extras as success and reports a failure as a logged -1, on which the caller gives up the
// post.
int add_field(clog_info *log, curl_httppost **head, curl_httppost **tail, const char *name,
              const char *value) {
  // Only null leaves the field out; an empty string is still added as an empty field.
  if (value == nullptr) return 0;
  CURLFORMcode code = g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, name,
                                             CURLFORM_COPYCONTENTS, value, CURLFORM_END);
  if (code == CURL_FORMADD_OK) return 0;
  clog(log, CLOG_ERROR, "cURL: Could not add the field %s to the form (%d)", name,
       static_cast<int>(code));
  return -1;
}

// The new list goes into a local first: a failed append returns null but leaves the old list
// intact, so `*headers` must keep it for the caller to free.
int add_header(clog_info *log, curl_slist **headers, const char *line) {
  curl_slist *list = g_curl.dl_curl_slist_append != nullptr
                         ? g_curl.dl_curl_slist_append(*headers, line)
                         : nullptr;
  if (list == nullptr) {
    clog(log, CLOG_ERROR, "cURL: Could not add a header line to the post");
    return -1;
  }
  *headers = list;
  return 0;
}

}  // namespace

int post_extras_fields(clog_info *log, const post_extras *extras, curl_httppost **head,
                       curl_httppost **tail) {
  if (extras == nullptr) return 0;
  // The chain stops at the first failure; fields already added stay in the form until the caller
  // frees it.
  if (add_field(log, head, tail, "envelope_from", extras->envelope_from) < 0 ||
      add_field(log, head, tail, "envelope_to", extras->envelope_to) < 0 ||
      add_field(log, head, tail, "message_sha256", extras->message_sha256) < 0 ||
      add_field(log, head, tail, "cut", extras->cut) < 0 ||
      add_field(log, head, tail, "test", extras->test) < 0 ||
      add_field(log, head, tail, "authentication", extras->authentication) < 0 ||
      add_field(log, head, tail, "spam", extras->spam) < 0)
    return -1;
  return 0;
}

int post_extras_raw(clog_info *log, const post_extras *extras, curl_httppost **head,
                    curl_httppost **tail) {
  if (extras == nullptr || extras->raw_path == nullptr) return 0;
  // libcurl reads this file during the transfer, so it must stay in place until then.
  CURLFORMcode code =
      g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, "raw", CURLFORM_FILE, extras->raw_path,
                             CURLFORM_CONTENTTYPE, "message/rfc822", CURLFORM_END);
  if (code == CURL_FORMADD_OK) return 0;
  clog(log, CLOG_ERROR, "cURL: Could not add the raw message %s to the form (%d)", extras->raw_path,
       static_cast<int>(code));
  return -1;
}

int post_extras_headers(clog_info *log, const post_extras *extras, curl_slist **headers) {
  if (extras == nullptr || extras->message_sha256 == nullptr) return 0;
  char line[160];
  // The key depends on the digest alone, so a retry of the same message repeats it, while the
  // timestamp below changes.
  snprintf(line, sizeof line, "Idempotency-Key: %s", extras->message_sha256);
  if (add_header(log, headers, line) < 0) return -1;
  if (extras->secret == nullptr) return 0;

  char signed_text[96];
  // With a ten-digit time and 64 hex digits this is 10 + 1 + 64 = 75 bytes, within the 96.
  int length = snprintf(signed_text, sizeof signed_text, "%lld.%s",
                        static_cast<long long>(time(nullptr)), extras->message_sha256);
  unsigned char mac[CDIGEST_SHA256_SIZE];
  // snprintf returns the length it wanted, so 96 or more means the text was cut and must not be
  // signed.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof signed_text ||
      cdigest_hmac_sha256(extras->secret, strlen(extras->secret), signed_text,
                          static_cast<size_t>(length), mac) != 0) {
    clog(log, CLOG_ERROR, "DL: Could not sign the post");
    return -1;
  }
  char hex[CDIGEST_SHA256_HEX_SIZE];
  cdigest_hex(mac, sizeof mac, hex);
  // Taking the time from the signed text, not from a second clock call, keeps header and signature
  // in agreement.
  const char *dot = strchr(signed_text, '.');
  snprintf(line, sizeof line, "X-Torvane-Timestamp: %.*s", static_cast<int>(dot - signed_text),
           signed_text);
  if (add_header(log, headers, line) < 0) return -1;
  // `line` can be reused because the list append copies its text.
  snprintf(line, sizeof line, "X-Torvane-Signature: sha256=%s", hex);
  return add_header(log, headers, line);
}
