// cpop3_command_destroy - wipe and release a command line
//
// explicit_bzero cannot be optimised away like a memset before free. The
// line ends in its NUL (cpop3_command_new), which tells how much to wipe.
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/portable.h"

void cpop3_command_destroy(char **p) {
  if (p == nullptr || *p == nullptr) return;
  char *command = *p;
  *p = nullptr;
  explicit_bzero(command, strlen(command) + 1);
  free(command);
}
