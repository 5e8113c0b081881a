// cpop3_command_free - wipe and release a command line
//
// explicit_bzero cannot be optimised away like a memset before free.
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/portable.h"

void cpop3_command_free(char *command, int length) {
  if (command == nullptr) return;
  if (length > 0) explicit_bzero(command, static_cast<size_t>(length) + 1);
  free(command);
}
