// kept_record_path, stored_copy_name - the names of stored copies and of
// their kept records in the temporary directory
//
// A copy is its prefix and six characters from mkstemp; its record has the
// same six characters after the record's prefix.
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "spool/spool.h"

bool stored_copy_name(const char *name) { return spool_name_is(name, spool_kind::copy); }

std::string kept_record_path(const char *stored_path) {
  const char *name = spool_base_name(stored_path);
  const char *copy = spool_prefix(spool_kind::copy);
  const size_t copy_length = strlen(copy);
  std::string record(stored_path, name);
  record += spool_prefix(spool_kind::record);
  record += strncmp(name, copy, copy_length) == 0 ? name + copy_length : name;
  return record;
}
