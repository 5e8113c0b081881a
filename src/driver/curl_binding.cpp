// curl_binding - load, bind, start and release the HTTP library at run time
//
// Binding comes after intake, so a message that arrived is already stored
// when anything here fails, and stays stored for a later re-import. The
// loader's error text (not a null address) marks a failed lookup, because a
// symbol may legitimately resolve to address 0.
#include "driver/curl_binding.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "driver/driver.h"
#include "support/clog.h"
#include "support/cstring.h"

curl_bindings g_curl{};

namespace {

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

#ifndef _WIN32
constexpr const char *kFallbackLibrary = "./libcurl.so.2";

// RTLD_NODELETE: the library is closed at shut-down as always, but stays
// mapped until the process ends a moment later; unmapping it and its two
// dozen dependencies one by one costs more than the exit's own teardown.
// A file that cannot be loaded gets the loader's reason at ERROR besides
// the line at `failure_level`.
void *open_library(clog_info *log, const char *path, int failure_level, const char *what) {
  void *handle = dlopen(path, RTLD_LAZY | RTLD_NODELETE);
  if (handle == nullptr) {
    const char *reason = dlerror();
    clog(log, failure_level, "DL: Could not load library! (%s)", path);
    clog(log, CLOG_ERROR, "DL: %s %s cannot be loaded: %s", what, path,
         reason != nullptr ? reason : "no reason given");
    return nullptr;
  }
  clog(log, CLOG_DEBUG, "DL: Loaded %s to %p", path, handle);
  return handle;
}

// Looks up one required entry point; logs its success or failure line.
template <typename F>
int bind_required(clog_info *log, const char *library, const char *name, F *slot) {
  dlerror();
  void *address = dlsym(g_curl.dl_curl, name);
  const char *error = dlerror();
  if (error != nullptr) {
    clog(log, CLOG_FATAL, "DL: Could not load function %s from %s! (%s)", name, library, error);
    return -1;
  }
  *slot = reinterpret_cast<F>(address);
  clog(log, CLOG_DEBUG, "DL: Loaded %s to %p", name, address);
  return 0;
}

// Looks up one optional entry point without a log line; null when absent.
template <typename F>
void bind_optional(const char *name, F *slot) {
  dlerror();
  void *address = dlsym(g_curl.dl_curl, name);
  *slot = dlerror() == nullptr ? reinterpret_cast<F>(address) : nullptr;
}

void clear_bindings() {
  if (g_curl.dl_curl != nullptr) dlclose(g_curl.dl_curl);
  g_curl = curl_bindings{};
}

constexpr CURLversion kVersionAge = CURLVERSION_FIRST;
#else
void clear_bindings() { g_curl = curl_bindings{}; }

// The Windows build asks for the second version record.
constexpr CURLversion kVersionAge = CURLVERSION_SECOND;
#endif

}  // namespace

#ifdef _WIN32
// The library is linked: its functions are assigned, nothing can fail.
int http_library_bind(clog_info *, const run_config *) {
  g_curl = curl_bindings{};
  g_curl.dl_curl_global_init = curl_global_init;
  g_curl.dl_curl_easy_init = curl_easy_init;
  g_curl.dl_curl_easy_setopt = curl_easy_setopt;
  g_curl.dl_curl_formadd = curl_formadd;
  g_curl.dl_curl_easy_perform = curl_easy_perform;
  g_curl.dl_curl_easy_cleanup = curl_easy_cleanup;
  g_curl.dl_curl_global_cleanup = curl_global_cleanup;
  g_curl.dl_curl_version_info = curl_version_info;
  g_curl.dl_curl_formfree = curl_formfree;
  g_curl.dl_curl_easy_getinfo = curl_easy_getinfo;
  g_curl.dl_curl_slist_append = curl_slist_append;
  g_curl.dl_curl_slist_free_all = curl_slist_free_all;
  g_curl.dl_curl_easy_strerror = curl_easy_strerror;
  return 0;
}
#else

int http_library_bind(clog_info *log, const run_config *config) {
  clear_bindings();
  const char *library = nullptr;
  if (config != nullptr && config->libcurl_path != nullptr) {
    library = config->libcurl_path->buffer;
    g_curl.dl_curl = open_library(log, library, CLOG_DEBUG, "the libcurl setting");
  }
  if (g_curl.dl_curl == nullptr) {
    library = kFallbackLibrary;
    g_curl.dl_curl = open_library(log, library, CLOG_FATAL, "the default HTTP library");
  }
  if (g_curl.dl_curl == nullptr) {
    // What became of the message is for the caller to say: with tempfail
    // a pipe run removes its copy.
    clog(log, CLOG_FATAL, "DL: Could not load the cURL dynamic library.");
    return -1;
  }
  if (bind_required(log, library, "curl_global_init", &g_curl.dl_curl_global_init) < 0 ||
      bind_required(log, library, "curl_easy_init", &g_curl.dl_curl_easy_init) < 0 ||
      bind_required(log, library, "curl_easy_setopt", &g_curl.dl_curl_easy_setopt) < 0 ||
      bind_required(log, library, "curl_formadd", &g_curl.dl_curl_formadd) < 0 ||
      bind_required(log, library, "curl_easy_perform", &g_curl.dl_curl_easy_perform) < 0 ||
      bind_required(log, library, "curl_easy_cleanup", &g_curl.dl_curl_easy_cleanup) < 0 ||
      bind_required(log, library, "curl_global_cleanup", &g_curl.dl_curl_global_cleanup) < 0 ||
      bind_required(log, library, "curl_version_info", &g_curl.dl_curl_version_info) < 0) {
    clear_bindings();
    return -1;
  }
  bind_optional("curl_formfree", &g_curl.dl_curl_formfree);
  bind_optional("curl_easy_getinfo", &g_curl.dl_curl_easy_getinfo);
  bind_optional("curl_slist_append", &g_curl.dl_curl_slist_append);
  bind_optional("curl_slist_free_all", &g_curl.dl_curl_slist_free_all);
  bind_optional("curl_easy_strerror", &g_curl.dl_curl_easy_strerror);
  return 0;
}
#endif

CURL *http_library_start(clog_info *log) {
  if (g_curl.dl_curl_global_init == nullptr) return nullptr;
  g_curl.dl_curl_global_init(CURL_GLOBAL_ALL);
  CURL *curl = g_curl.dl_curl_easy_init();
  if (curl == nullptr) clog(log, CLOG_FATAL, "cURL: Could not create the transfer handle.");
  const curl_version_info_data *info = g_curl.dl_curl_version_info(kVersionAge);
  if (info != nullptr) {
    clog(log, CLOG_DEBUG, "cURL: version %s", or_empty(info->version));
    if ((info->features & CURL_VERSION_SSL) != 0)
      clog(log, CLOG_DEBUG, "cURL: using SSL version %s", or_empty(info->ssl_version));
    else
      clog(log, CLOG_DEBUG, "cURL: no SSL support");
  }
  return curl;
}

void http_library_destroy(CURL **curl) {
  if (g_curl.dl_curl_easy_cleanup != nullptr && curl != nullptr && *curl != nullptr)
    g_curl.dl_curl_easy_cleanup(*curl);
  if (curl != nullptr) *curl = nullptr;
  if (g_curl.dl_curl_global_cleanup != nullptr) g_curl.dl_curl_global_cleanup();
  clear_bindings();
}
