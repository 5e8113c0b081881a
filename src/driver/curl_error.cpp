// curl_error - pass the HTTP library's verbose text on to the log
//
// Only the library's own remarks (DEBUG) and received header lines (TRACE)
// are logged. Sent headers (which may carry an Authorization line) and every
// data type above them (the posted form with its password field, the reply
// body, TLS records) never reach the log. The library ends each remark with
// a line end, which the log adds itself: it is dropped here, and any other
// control byte is escaped by the log.
#include <cstdlib>
#include <cstring>

#include "driver/curl_binding.h"
#include "support/clog.h"

int curl_error(CURL *, curl_infotype type, char *data, size_t size, void *log) {
  if (type > CURLINFO_HEADER_OUT || size == 0 || data == nullptr) return 0;
  if (type == CURLINFO_HEADER_OUT) return 0;
  auto *text = static_cast<char *>(malloc(size + 1));
  if (text == nullptr) return 0;
  while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r')) --size;
  memcpy(text, data, size);
  text[size] = '\0';
  const int level = type == CURLINFO_TEXT ? CLOG_DEBUG : CLOG_TRACE;
  clog(static_cast<clog_info *>(log), level, "CURL: %s", text);
  free(text);
  return 0;
}
