// linkedlist - singly linked list of opaque pointers with a cursor
//
// The cursor is the link linkedlist_next hands out next. Adding while it is
// null makes the new link the cursor, which turns the list into a queue
// that can grow while it is being read.
#include "support/linkedlist.h"

#include <cerrno>
#include <cstdlib>

// Keeps entries in insertion order on a chain of heap links, with head, tail, cursor and count
// kept in step. Adding appends at the tail without a walk; removal walks from the head and hands
// the stored pointer back without calling release. Clearing and destroying instead pass the
// remaining entries to the release function, if there is one.
static constexpr uint32_t kNoLimit = 2147483647u;

linkedlist *linkedlist_new(uint32_t limit, linkedlist_release release) {
  auto *list = static_cast<linkedlist *>(calloc(1, sizeof(linkedlist)));
  if (list != nullptr) {
    list->limit = limit == 0 ? kNoLimit : limit;
    list->release = release;
  }
  return list;
}

static linkedlist_node *new_link(void *data) {
  auto *link = static_cast<linkedlist_node *>(malloc(sizeof(linkedlist_node)));
  if (link != nullptr) {
    link->next = nullptr;
    link->data = data;
  }
  return link;
}

int linkedlist_add(linkedlist *list, void *data) {
  if (list == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (list->count >= list->limit) {
    errno = ERANGE;
    return 0;
  }
  linkedlist_node *link = new_link(data);
  // The list is still untouched here, so a failed allocation leaves it as it was.
  if (link == nullptr) return 0;
  if (list->tail != nullptr)
    list->tail->next = link;
  else
    list->head = link;
  list->tail = link;
  if (list->cursor == nullptr) list->cursor = link;
  list->count++;
  return 1;
}

void *linkedlist_remove(linkedlist *list, uint32_t index) {
  if (list == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // An index past the end yields null without setting errno, the same result as removing a stored
  // null.
  if (index >= list->count) return nullptr;
  linkedlist_node *prev = nullptr;
  linkedlist_node *at = list->head;
  for (uint32_t i = 0; i < index; ++i) {
    prev = at;
    at = at->next;
  }
  if (prev != nullptr)
    prev->next = at->next;
  else
    list->head = at->next;
  // Removing the sole link makes tail null, which tells the next add to set head again.
  if (list->tail == at) list->tail = prev;
  // Keeps the cursor off the freed link: with A, B, C and the cursor at B, removing index 1 makes
  // C the next entry read.
  if (list->cursor == at) list->cursor = at->next;
  list->count--;
  void *data = at->data;
  free(at);
  return data;
}

void *linkedlist_remove_last(linkedlist *list) {
  if (list == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (list->count == 0) return nullptr;
  return linkedlist_remove(list, list->count - 1);
}

void linkedlist_iterate(linkedlist *list) {
  if (list != nullptr) list->cursor = list->head;
}

void *linkedlist_next(linkedlist *list) {
  // Null also comes back for a stored null entry, so it does not prove the end was reached.
  if (list == nullptr || list->cursor == nullptr) return nullptr;
  void *data = list->cursor->data;
  list->cursor = list->cursor->next;
  return data;
}

uint32_t linkedlist_size(const linkedlist *list) { return list != nullptr ? list->count : 0; }

int linkedlist_is_empty(const linkedlist *list) {
  return list == nullptr || list->count == 0 ? 1 : 0;
}

// Releases every link, calling the list's release on entries (all, or
// non-null only).
static void drop_links(linkedlist *list, bool skip_null) {
  linkedlist_node *at = list->head;
  while (at != nullptr) {
    linkedlist_node *next = at->next;
    // The list still points at links already freed during this loop, so release must not use the
    // list.
    if (list->release != nullptr && (!skip_null || at->data != nullptr)) list->release(at->data);
    free(at);
    at = next;
  }
  list->head = list->tail = list->cursor = nullptr;
  list->count = 0;
}

void linkedlist_clear(linkedlist *list) {
  if (list != nullptr) drop_links(list, false);
}

void linkedlist_destroy(linkedlist **p) {
  if (p == nullptr || *p == nullptr) return;
  linkedlist *list = *p;
  *p = nullptr;
  // Null entries are skipped here, whereas linkedlist_clear passes them to release.
  drop_links(list, true);
  free(list);
}
