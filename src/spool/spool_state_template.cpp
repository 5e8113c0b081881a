// spool_state_template - the name template of a state's temporary file
//
// A state is rewritten into a new file beside it, made from this template,
// then renamed over it: <state without ".state">.state.new-XXXXXX.
#include <cstring>

#include "spool/spool.h"

std::string spool_state_template(const std::string &state_path) {
  const size_t suffix_length = sizeof SPOOL_STATE_SUFFIX - 1;
  std::string path = state_path;
  if (path.size() >= suffix_length &&
      path.compare(path.size() - suffix_length, suffix_length, SPOOL_STATE_SUFFIX) == 0)
    path.resize(path.size() - suffix_length);
  path += SPOOL_STATE_TEMPORARY;
  return path.append(SPOOL_UNIQUE_LENGTH, 'X');
}
