// stack.h - growable array stack of opaque pointers with a hard limit.
//
// The stack does not own its items. Capacity starts at min(limit, 32),
// doubles up to the limit as items are pushed, and halves on a pop while it is
// 128 or more and fewer than a quarter of it are in use. Failures return 0
// or null and set errno to EINVAL (no stack) or ERANGE (full) where noted.
// Invariant: 0 <= sp <= size <= limit (checked by assert on push and pop).
#pragma once

#include <cstdint>

struct stack {
  uint32_t limit;  // largest number of entries
  uint32_t sp;     // number of entries; the top is items[sp - 1]
  uint32_t size;   // capacity of items
  void **items;    // the entries, bottom first
};

// Releases one item (for stack_clear / stack_del).
using stack_release = void (*)(void *item);

// New empty stack; limit 0 means 2147483647. Null when memory is exhausted
// (nothing left allocated). Release with stack_del.
[[nodiscard]] stack *stack_new(uint32_t limit);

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

// Pops every item top down, calling `release` (if given) for each; record
// and array stay. Without a release function the stack is emptied likewise.
void stack_clear(stack *s, stack_release release);

// As stack_clear, then releases the array and the record. Null ignored.
void stack_del(stack *s, stack_release release);
