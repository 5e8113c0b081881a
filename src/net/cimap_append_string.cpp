// cimap_append_string, cimap_wipe - arguments of a command
//
// A text of printable 7-bit bytes goes as a quoted string; anything else
// (8-bit bytes) as a literal, which the server takes by count. CR, LF and
// NUL are never sent: they could end the command early and start another.
#include <cstdio>
#include <cstring>

#include "net/cimap_internal.h"

int cimap_append_string(std::string *command, const char *text, bool literal_plus,
                        size_t *literal_ends, int *literals, int max_literals) {
  if (text == nullptr) return -1;
  bool plain = true;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\r' || c == '\n') return -1;
    if (c < 0x20 || c > 0x7e) plain = false;
  }
  if (plain) {
    command->push_back('"');
    for (const char *p = text; *p != '\0'; ++p) {
      if (*p == '"' || *p == '\\') command->push_back('\\');
      command->push_back(*p);
    }
    command->push_back('"');
    return 0;
  }
  char head[32];
  snprintf(head, sizeof head, "{%zu%s}\r\n", strlen(text), literal_plus ? "+" : "");
  command->append(head);
  if (!literal_plus) {
    if (*literals >= max_literals) return -1;
    literal_ends[(*literals)++] = command->size();
  }
  command->append(text);
  return 0;
}

void cimap_wipe(std::string *command) {
  if (command->empty()) return;
  volatile char *p = command->data();
  for (size_t i = 0; i < command->size(); ++i) p[i] = 0;
  command->clear();
}
