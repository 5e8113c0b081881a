// curl_write - collect the parser script's reply, trimmed after every chunk
//
// The reply decides acceptance (empty means accepted), so blanks around it
// never count: trimming after each chunk makes a reply of only tabs, line
// feeds, carriage returns and spaces empty.
#include <climits>

#include "driver/curl_binding.h"
#include "support/cstring.h"

size_t curl_write(void *data, size_t size, size_t count, void *reply) {
  const size_t total = size * count;
  auto *text = static_cast<cstring *>(reply);
  // libcurl hands over at most CURL_MAX_WRITE_SIZE bytes per call, far below
  // INT_MAX; the cstring append takes an int count.
  if (text != nullptr && total > 0 && total <= static_cast<size_t>(INT_MAX)) {
    cstring_strcat_imp(text, data, static_cast<int>(total));
    cstring_trim(text);
  }
  return total;
}
