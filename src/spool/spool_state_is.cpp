// spool_state_is - whether a name is that of a state file of a kind
#include <cstring>

#include "spool/spool.h"

bool spool_state_is(const char *name, spool_state kind) {
  const char *prefix = spool_state_prefix(kind);
  const size_t length = strlen(name), prefix_length = strlen(prefix);
  const size_t suffix_length = sizeof SPOOL_STATE_SUFFIX - 1;
  return length > prefix_length + suffix_length && strncmp(name, prefix, prefix_length) == 0 &&
         strcmp(name + length - suffix_length, SPOOL_STATE_SUFFIX) == 0;
}
