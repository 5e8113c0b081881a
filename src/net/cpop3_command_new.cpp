// cpop3_command_new - build one command line on the heap
//
// Exactly as long as needed plus a NUL, so that cpop3_command_destroy wipes
// every byte: a PASS command holds the password in the clear.
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"

char *cpop3_command_new(const char *verb, const char *argument, int *length) {
  size_t verb_len = strlen(verb);
  size_t arg_len = argument == nullptr ? 0 : strlen(argument);
  size_t total = verb_len + (argument == nullptr ? 0 : 1 + arg_len) + 2;
  if (total > 65536) return nullptr;  // no POP3 command is anywhere near this long
  auto *command = static_cast<char *>(malloc(total + 1));
  if (command == nullptr) return nullptr;
  char *p = command;
  memcpy(p, verb, verb_len);
  p += verb_len;
  if (argument != nullptr) {
    *p++ = ' ';
    memcpy(p, argument, arg_len);
    p += arg_len;
  }
  memcpy(p, "\r\n", 3);
  *length = static_cast<int>(total);
  return command;
}
