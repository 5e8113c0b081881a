// curl_binding.h - the run-time bindings of the HTTP library.
//
// The program does not link libcurl: http_library_bind (driver.h) loads it
// with the dynamic loader and fills `g_curl`, and every call into the library
// anywhere in the program goes through these pointers. The curl headers only
// supply the types and constants. The eight required entry points are bound
// in a fixed order with a log line each; the optional ones are looked up
// silently and stay null when the library lacks them, and their callers then
// fall back to what the eight allow.
#pragma once

#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION  // the form API (curl_formadd) is what we post with
#endif
#include <curl/curl.h>

struct clog_info;
struct cstring;
struct run_config;

struct curl_bindings {
  void *dl_curl;  // the loader's handle of the opened library, or null
  // The eight required entry points, in binding order.
  CURLcode (*dl_curl_global_init)(long flags);
  CURL *(*dl_curl_easy_init)();
  CURLcode (*dl_curl_easy_setopt)(CURL *curl, CURLoption option, ...);
  CURLFORMcode (*dl_curl_formadd)(curl_httppost **head, curl_httppost **tail, ...);
  CURLcode (*dl_curl_easy_perform)(CURL *curl);
  void (*dl_curl_easy_cleanup)(CURL *curl);
  void (*dl_curl_global_cleanup)();
  curl_version_info_data *(*dl_curl_version_info)(CURLversion age);
  // Optional: releasing a form, reading the HTTP status, building the header
  // list that suppresses "Expect: 100-continue", naming a failed result.
  void (*dl_curl_formfree)(curl_httppost *form);
  CURLcode (*dl_curl_easy_getinfo)(CURL *curl, CURLINFO info, ...);
  curl_slist *(*dl_curl_slist_append)(curl_slist *list, const char *line);
  void (*dl_curl_slist_free_all)(curl_slist *list);
  const char *(*dl_curl_easy_strerror)(CURLcode code);  // the text of a result
};

// The process-wide bindings; all null while no library is bound.
extern curl_bindings g_curl;

// The write callback (CURLOPT_WRITEFUNCTION): appends size * count bytes to
// the reply cstring `reply`, trims the whole reply, and returns size * count
// so that the transfer goes on. Returns 0, which stops the transfer as
// failed, only when the bytes cannot be kept (no memory): a reply that lost
// its text must not pass for an empty one.
size_t curl_write(void *data, size_t size, size_t count, void *reply);

// The debug callback (CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA = the log
// handle): the library's own text (CURLINFO_TEXT) goes to the log at DEBUG
// and received header lines at TRACE, each as "CURL: %s"; sent headers and
// all transferred data (the form, with its password field) are never logged.
// Returns 0.
int curl_error(CURL *curl, curl_infotype type, char *data, size_t size, void *log);

// Sets the certificate options of a transfer from the `ssl` settings
// (cainfo, capath, verify), each logged at DEBUG.
void curl_tls_options(clog_info *log, const run_config *config, CURL *curl);
