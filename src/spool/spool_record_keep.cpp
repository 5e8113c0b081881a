// spool_record_keep - a kept copy's record counts its failed deliveries
//
// Every failed delivery of a kept copy (the first one, a POP3 run's later
// one, a re-import's) adds an attempt to its record; the record's first
// time stays.
#include <cstdint>
#include <ctime>

#include "spool/spool.h"
#include "support/clog.h"

int spool_record_keep(clog_info *log, const char *stored_path, const spool_record &fresh) {
  spool_record before;
  const int found = spool_record_read(log, stored_path, &before);
  spool_record record = fresh;
  record.last_attempt = static_cast<int64_t>(time(nullptr));
  record.first_kept = found == 1 ? before.first_kept : record.last_attempt;
  record.attempts = found == 1 && before.attempts < INT32_MAX ? before.attempts + 1 : 1;
  // A damaged record is replaced: the copy is kept now, and what it was
  // posted with is what `fresh` says.
  return spool_record_write(log, stored_path, &record);
}
