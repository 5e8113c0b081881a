// cxml_set_admission - let a test refuse element and attribute allocations
//
// The admission is kept in one atomic pointer that cxml_block_alloc reads
// before every allocation; without one an allocation is a plain malloc.
#include <atomic>
#include <cstdlib>

#include "xml/cxml_internal.h"

static std::atomic<const cxml_admission *> current_admission{nullptr};

void cxml_set_admission(clog_info * /*log*/, const cxml_admission *admission) {
  current_admission.store(admission, std::memory_order_release);
}

void *cxml_block_alloc(const char *name, size_t length, size_t size) {
  const cxml_admission *admission = current_admission.load(std::memory_order_acquire);
  if (admission != nullptr && !admission->admit(name, length, admission->context)) return nullptr;
  return malloc(size);
}
