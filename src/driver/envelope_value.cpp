// envelope_value - an envelope address from the MTA's environment, checked
//
// SENDER and RECIPIENT are posted as the MTA set them, not as header text:
// no decoding, no conversion. An empty SENDER is the null sender of a
// bounce and is posted empty. A control byte is no part of any address an
// MTA sets, and a receiver that writes the value into a log or a header of
// its own must not be handed one, so such a value is left out.
#include "driver/driver.h"
#include "support/clog.h"

const char *envelope_value(clog_info *log, const char *name, const char *value) {
  if (value == nullptr) return nullptr;
  for (const char *p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      clog(log, CLOG_WARN, "DL: %s holds a control byte; it is not posted", name);
      return nullptr;
    }
  }
  return value;
}
