// linkedlist.h - singly linked list of opaque pointers with a cursor.
//
// The list owns its entries when it is given a release function for them at
// creation; linkedlist_clear and linkedlist_destroy then release them. Failures return 0 or null
// and set errno to EINVAL (no list, missing value) or ERANGE (full, index out of range) where
// noted. The cursor makes a list usable as a queue that grows while it is
// read: a fresh list needs no linkedlist_iterate before its first
// linkedlist_next, and an entry added after the cursor ran off the end is
// handed out by the next linkedlist_next.
#pragma once

#include <cstdint>

#include "support/raii.h"

// Releases one entry (for linkedlist_clear / linkedlist_destroy).
using linkedlist_release = void (*)(void *data);

struct linkedlist_node {
  linkedlist_node *next;  // following link, or null
  void *data;             // the entry
};

struct linkedlist {
  uint32_t limit;              // largest number of entries
  uint32_t count;              // number of entries
  linkedlist_node *head;       // first link, null when empty
  linkedlist_node *tail;       // last link, null when empty
  linkedlist_node *cursor;     // link linkedlist_next hands out next, or null
  linkedlist_release release;  // releases an entry; null: the entries are not owned
};

// New empty list; limit 0 means 2147483647; `release` (or null) releases its
// entries. Null when memory is exhausted. Release with linkedlist_destroy.
[[nodiscard]] linkedlist *linkedlist_new(uint32_t limit, linkedlist_release release);

// Appends at the tail and returns 1; the new link becomes the cursor when the
// cursor is null. 0 with EINVAL for a null list, ERANGE when full, 0 when
// memory is exhausted. A null entry is stored like any other.
int linkedlist_add(linkedlist *list, void *data);

// Unlinks the entry at `index` and returns it; a cursor on it moves to the
// following link. Null with EINVAL for no list; null, errno untouched, for
// index >= count.
void *linkedlist_remove(linkedlist *list, uint32_t index);

// Unlinks the tail entry and returns it; a cursor on the tail becomes null.
// Null for an empty list; null with EINVAL for no list.
void *linkedlist_remove_last(linkedlist *list);

// Sets the cursor to the head (null list ignored).
void linkedlist_iterate(linkedlist *list);

// Returns the cursor's entry and advances the cursor; null when the cursor
// or the list is null.
void *linkedlist_next(linkedlist *list);

// Number of entries; 0 for a null list.
uint32_t linkedlist_size(const linkedlist *list);

// 1 for a null or empty list, else 0.
int linkedlist_is_empty(const linkedlist *list);

// Calls the list's release (if any) for every entry head to tail, then drops
// all links; the limit stays. A null list is ignored.
void linkedlist_clear(linkedlist *list);

// Calls the list's release (if any) for every non-null entry head to tail,
// releases the links and the list, and sets *p to null; null p or *p is
// ignored.
void linkedlist_destroy(linkedlist **p);
using linkedlist_owner = torvane::owned<linkedlist, linkedlist_destroy>;
