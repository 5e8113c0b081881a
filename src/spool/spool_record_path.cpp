// spool_record_path - the path of a stored copy's kept record
//
// A copy is its prefix and six characters from mkstemp; its record has the
// same six characters after the record's prefix.
#include <cstring>
#include <string>

#include "spool/spool.h"

std::string spool_record_path(const char *stored_path) {
  const char *name = spool_base_name(stored_path);
  const char *copy = spool_prefix(spool_kind::copy);
  const size_t copy_length = strlen(copy);
  std::string record(stored_path, name);
  record += spool_prefix(spool_kind::record);
  record += strncmp(name, copy, copy_length) == 0 ? name + copy_length : name;
  return record;
}
