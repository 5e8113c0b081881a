// clog_getlevel - turn a level word into a level
//
// Only the first letter counts, so "debug", "Debug" and "D" all mean DEBUG
// and unknown words fall back to MARK.
#include "support/clog.h"

int clog_getlevel(const char *word) {
  if (word == nullptr) return CLOG_MARK;
  switch (word[0]) {
    case 'D':
    case 'd':
      return CLOG_DEBUG;
    case 'E':
    case 'e':
      return CLOG_ERROR;
    case 'F':
    case 'f':
      return CLOG_FATAL;
    case 'T':
    case 't':
      return CLOG_TRACE;
    case 'W':
    case 'w':
      return CLOG_WARN;
    default:
      return CLOG_MARK;
  }
}
