// linkedlist.h - singly linked list of opaque pointers with a cursor.
//
// The list does not own its entries; the delete operations take an optional
// release function for them. Failures return 0 or null and set errno to
// EINVAL (no list, missing value) or ERANGE (full, index out of range) where
// noted. The cursor makes a list usable as a queue that grows while it is
// read: a fresh list needs no linkedlist_iterate before its first
// linkedlist_next, and an entry added after the cursor ran off the end is
// handed out by the next linkedlist_next.
#pragma once

#include <cstdint>

struct linkedlist_node {
  linkedlist_node *next;  // following link, or null
  void *data;             // the entry
};

struct linkedlist {
  uint32_t limit;           // largest number of entries
  uint32_t count;           // number of entries
  linkedlist_node *head;    // first link, null when empty
  linkedlist_node *tail;    // last link, null when empty
  linkedlist_node *cursor;  // link linkedlist_next hands out next, or null
};

// Releases one entry (for linkedlist_clear / linkedlist_del).
using linkedlist_release = void (*)(void *data);

// New empty list; limit 0 means 2147483647. Null when memory is exhausted.
// Release with linkedlist_del.
[[nodiscard]] linkedlist *linkedlist_new(uint32_t limit);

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

// Calls `release` (if given) for every entry head to tail, then drops all
// links; the limit stays. A null list is ignored.
void linkedlist_clear(linkedlist *list, linkedlist_release release);

// Calls `release` (if given) for every non-null entry head to tail, then
// releases the links and the list. A null list is ignored.
void linkedlist_del(linkedlist *list, linkedlist_release release);
