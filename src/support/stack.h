// stack.h - growable array stack of opaque pointers with a hard limit.
//
// The stack owns its items when it is given a release function for them at
// creation; stack_clear and stack_destroy then release them. Capacity starts at min(limit, 32),
// doubles up to the limit as items are pushed, and halves on a pop while it is
// 128 or more and fewer than a quarter of it are in use. Failures return 0
// or null and set errno to EINVAL (no stack) or ERANGE (full) where noted.
// Invariant: 0 <= sp <= size <= limit (checked by assert on push and pop).
#pragma once

#include <cstdint>

#include "support/raii.h"

// Releases one item (for stack_clear / stack_destroy).
using stack_release = void (*)(void *item);

struct stack {
  uint32_t limit;         // largest number of entries
  uint32_t sp;            // number of entries; the top is items[sp - 1]
  uint32_t size;          // capacity of items
  void **items;           // the entries, bottom first
  stack_release release;  // releases an item; null: the items are not owned
};

// New empty stack; limit 0 means 2147483647; `release` (or null) releases
// its items. Null when memory is exhausted (nothing left allocated).
// Release with stack_destroy.
[[nodiscard]] stack *stack_new(uint32_t limit, stack_release release);

// Pushes `item` and returns 1. 0 with EINVAL for a null stack, with ERANGE
// when full; 0 (stack unchanged) when growing fails.
int stack_push(stack *s, void *item);

// Removes and returns the top item; null for a null or empty stack, and when
// a due shrink fails (stack unchanged).
void *stack_pop(stack *s);

// Top item without removing it; null for a null or empty stack.
void *stack_peek(const stack *s);

// Number of items; 0 for a null stack.
uint32_t stack_size(const stack *s);

// Pops every item top down, calling the stack's release (if any) for each;
// record and array stay. A null stack is ignored.
void stack_clear(stack *s);

// As stack_clear, then releases the array and the record and sets *p to
// null; null p or *p is ignored.
void stack_destroy(stack **p);
using stack_owner = torvane::owned<stack, stack_destroy>;
