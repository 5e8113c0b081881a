// cimap_word_is - a keyword at the start of a text, in any case
#include "net/cimap_internal.h"

bool cimap_word_is(const char *text, const char *word) {
  if (text == nullptr) return false;
  int i = 0;
  for (; word[i] != '\0'; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  const char end = text[i];
  return end == '\0' || end == ' ' || end == ']' || end == '\r' || end == '\n';
}
