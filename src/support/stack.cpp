// stack - growable array stack of opaque pointers with a hard limit
//
// Capacity doubles up to the limit on push and halves on pop once it is
// 128 or more and under a quarter full, so a deep burst does not pin memory
// for ever while small stacks never reallocate on the way down.
#include "support/stack.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>

static constexpr uint32_t kNoLimit = 2147483647u;
static constexpr uint32_t kFirstSize = 32;
static constexpr uint32_t kShrinkFrom = 128;

stack *stack_new(uint32_t limit, stack_release release) {
  auto *s = static_cast<stack *>(calloc(1, sizeof(stack)));
  if (s == nullptr) return nullptr;
  s->limit = limit == 0 ? kNoLimit : limit;
  s->release = release;
  s->size = std::min(s->limit, kFirstSize);
  s->items = static_cast<void **>(malloc(s->size * sizeof(void *)));
  if (s->items == nullptr) {
    free(s);
    return nullptr;
  }
  return s;
}

static bool resize(stack *s, uint32_t size) {
  void *items = realloc(s->items, size_t{size} * sizeof(void *));
  if (items == nullptr) return false;
  s->items = static_cast<void **>(items);
  s->size = size;
  return true;
}

int stack_push(stack *s, void *item) {
  if (s == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (s->sp == s->size) {
    if (s->sp == s->limit) {
      errno = ERANGE;
      return 0;
    }
    if (!resize(s, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s->size} * 2, s->limit))))
      return 0;
  }
  assert(s->sp <= s->size);
  s->items[s->sp++] = item;
  return 1;
}

void *stack_pop(stack *s) {
  if (s == nullptr || s->sp == 0) return nullptr;
  if (s->size >= kShrinkFrom && s->sp < (s->size >> 2) && !resize(s, s->size / 2)) return nullptr;
  assert(s->sp > 0 && s->sp <= s->size);
  return s->items[--s->sp];
}

void *stack_peek(const stack *s) {
  if (s == nullptr || s->sp == 0) return nullptr;
  return s->items[s->sp - 1];
}

uint32_t stack_size(const stack *s) { return s != nullptr ? s->sp : 0; }

// Without a release function the entries are simply dropped, as the list's
// clear does; the array keeps its capacity.
void stack_clear(stack *s) {
  if (s == nullptr) return;
  while (s->sp > 0) {
    void *item = s->items[--s->sp];
    if (s->release != nullptr) s->release(item);
  }
}

void stack_destroy(stack **p) {
  if (p == nullptr || *p == nullptr) return;
  stack *s = *p;
  *p = nullptr;
  stack_clear(s);
  free(s->items);
  free(s);
}
