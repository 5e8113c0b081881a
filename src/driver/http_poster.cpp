// http_poster_new, http_poster_handle, http_poster_destroy - one transfer
// handle per parser URL for the whole run
//
// libcurl keeps the connections of an easy handle in the handle's own cache,
// so a handle per URL is what keeps each URL's connection alive from one post
// to the next, however many URLs a configuration names and in whatever order
// a message's entries post. The handles are few (one per delivery entry's
// URL); a run that meets more URLs than kMostHandles (a long-running process
// whose configuration changed many times) gives up the oldest first.
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/curl_binding.h"
#include "driver/driver.h"
#include "driver/http_poster.h"
#include "support/clog.h"

namespace {
constexpr size_t kMostHandles = 32;
}  // namespace

struct http_poster {
  CURL *spare = nullptr;                                // made at start, for the first URL
  std::vector<std::pair<std::string, CURL *>> handles;  // URL and its handle, oldest first
  bool owns_library = true;                             // false for one of http_poster_more
};

http_poster *http_poster_new(clog_info *log) {
  CURL *first = http_library_start(log);
  if (first == nullptr) return nullptr;
  auto *poster = new (std::nothrow) http_poster;
  if (poster == nullptr) {
    clog(log, CLOG_FATAL, "cURL: Out of memory, no transfer handle.");
    g_curl.dl_curl_easy_cleanup(first);
    return nullptr;
  }
  poster->spare = first;
  return poster;
}

http_poster *http_poster_more(clog_info *log) {
  if (g_curl.dl_curl_easy_init == nullptr) return nullptr;
  auto *poster = new (std::nothrow) http_poster;
  if (poster == nullptr) {
    clog(log, CLOG_ERROR, "cURL: Out of memory, no transfer handle");
    return nullptr;
  }
  poster->owns_library = false;
  return poster;
}

CURL *http_poster_handle(clog_info *log, http_poster *poster, const char *url) {
  if (poster == nullptr || url == nullptr) return nullptr;
  for (auto &[known, curl] : poster->handles)
    if (known == url) return curl;
  CURL *curl = poster->spare != nullptr ? poster->spare : g_curl.dl_curl_easy_init();
  if (curl == nullptr) {
    clog_url_shown shown = clog_url_parts(url);
    clog(log, CLOG_ERROR, "cURL: Could not create a transfer handle for %.*s%s", shown.prefix, url,
         shown.rest);
    return nullptr;
  }
  try {
    if (poster->handles.size() >= kMostHandles) {
      g_curl.dl_curl_easy_cleanup(poster->handles.front().second);
      poster->handles.erase(poster->handles.begin());
    }
    poster->handles.emplace_back(url, curl);
  } catch (const std::bad_alloc &) {
    if (curl != poster->spare) g_curl.dl_curl_easy_cleanup(curl);
    clog(log, CLOG_ERROR, "cURL: Out of memory, no transfer handle");
    return nullptr;
  }
  poster->spare = nullptr;
  return curl;
}

void http_poster_destroy(http_poster **p) {
  http_poster *poster = p != nullptr ? *p : nullptr;
  if (poster != nullptr && !poster->owns_library) {
    for (auto &[url, curl] : poster->handles) g_curl.dl_curl_easy_cleanup(curl);
    delete poster;
    *p = nullptr;
    return;
  }
  CURL *last = nullptr;
  if (poster != nullptr) {
    last = poster->spare;
    for (auto &[url, curl] : poster->handles) {
      if (last == nullptr) {
        last = curl;
      } else if (g_curl.dl_curl_easy_cleanup != nullptr) {
        g_curl.dl_curl_easy_cleanup(curl);
      }
    }
    delete poster;
  }
  // The last handle goes with the library.
  http_library_destroy(&last);
  if (p != nullptr) *p = nullptr;
}
