// cxml_set_observer - let a caller see which names the lookups are asked for
//
// The observer is kept in one atomic pointer that the three lookups read
// once per call; without one a lookup costs one load more.
#include <atomic>

#include "xml/cxml_internal.h"

static std::atomic<const cxml_observer *> current_observer{nullptr};

void cxml_set_observer(clog_info * /*log*/, const cxml_observer *observer) {
  current_observer.store(observer, std::memory_order_release);
}

const cxml_observer *cxml_current_observer() {
  return current_observer.load(std::memory_order_acquire);
}
