// header_cuts_log - say which header field the parse cut at its limits
//
// The parser writes no log lines: it counts the fields it cut (a value
// longer than CMIME_MAX_FIELD_LENGTH, or past the message's header text)
// and left out (past that text), and keeps the first one's name.
#include "driver/driver.h"
#include "mime/cmime.h"
#include "support/clog.h"

void header_cuts_log(clog_info *log, const cmime_outcome &found, const char *message_path) {
  if (found.fields_cut == 0 && found.fields_dropped == 0) return;
  clog(log, CLOG_WARN,
       "DL: The email %s has header text past the limits (%d bytes a field, %lld in all): "
       "%d fields cut, %d left out, the first: %s",
       message_path, static_cast<int>(CMIME_MAX_FIELD_LENGTH),
       static_cast<long long>(CMIME_MAX_HEADER_TEXT), static_cast<int>(found.fields_cut),
       static_cast<int>(found.fields_dropped), found.cut_field[0] != '\0' ? found.cut_field : "-");
}
