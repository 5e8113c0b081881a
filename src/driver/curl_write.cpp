// curl_write - collect the parser script's reply, trimmed after every chunk
//
// The reply decides acceptance (empty means accepted), so blanks around it
// never count: trimming after each chunk makes a reply of only tabs, line
// feeds, carriage returns and spaces empty. A chunk that cannot be kept (no
// memory) must not leave the reply looking empty, which would count a
// refusal as an acceptance: the transfer is stopped instead and the post
// fails.
#include <climits>

#include "driver/curl_binding.h"
#include "support/cstring.h"

size_t curl_write(void *data, size_t size, size_t count, void *reply) {
  const size_t total = size * count;
  auto *text = static_cast<cstring *>(reply);
  if (text == nullptr || total == 0) return total;
  // libcurl hands over at most CURL_MAX_WRITE_SIZE bytes per call, far below
  // INT_MAX; the cstring append takes an int count.
  if (total > static_cast<size_t>(INT_MAX)) return 0;
  const int32_t before = text->length;
  if (cstring_strcat_imp(text, data, static_cast<int>(total)) == nullptr ||
      text->length - before != static_cast<int32_t>(total))
    return 0;
  cstring_trim(text);
  return total;
}
