// spool_state_temporary_is - whether a name is that of a state's temporary file
//
// The temporaries spool_state_template gives: a state's name without its
// ".state", ".state.new-" and six letters or digits; of any state, also
// the fixed "<stem>.state.new" that the first writers of states used.
// Asked for one state, only its own random ones match (a longer name is
// another state's).
#include <cstring>

#include "spool/spool.h"
#include "spool/spool_internal.h"

bool spool_state_temporary_is(const char *name, spool_state kind, const char *state_name) {
  const char *prefix = spool_state_prefix(kind);
  const size_t length = strlen(name), prefix_length = strlen(prefix);
  const size_t ending = sizeof SPOOL_STATE_TEMPORARY - 1 + SPOOL_UNIQUE_LENGTH;
  if (strncmp(name, prefix, prefix_length) != 0) return false;
  // The fixed name of the first state writers: "<stem>.state.new".
  const size_t fixed = sizeof SPOOL_STATE_TEMPORARY - 2;
  if (state_name == nullptr && length > prefix_length + fixed &&
      strncmp(name + length - fixed, SPOOL_STATE_TEMPORARY, fixed) == 0)
    return true;
  if (length <= prefix_length + ending) return false;
  const char *temporary = name + length - ending;
  if (strncmp(temporary, SPOOL_STATE_TEMPORARY, sizeof SPOOL_STATE_TEMPORARY - 1) != 0 ||
      !spool_unique_is(temporary + sizeof SPOOL_STATE_TEMPORARY - 1))
    return false;
  if (state_name == nullptr) return true;
  // The state's own: the same text before ".state".
  const size_t stem = static_cast<size_t>(temporary - name);
  const size_t suffix_length = sizeof SPOOL_STATE_SUFFIX - 1;
  return strlen(state_name) == stem + suffix_length && strncmp(state_name, name, stem) == 0 &&
         strcmp(state_name + stem, SPOOL_STATE_SUFFIX) == 0;
}
