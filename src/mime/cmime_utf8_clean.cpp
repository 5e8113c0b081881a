// cmime_utf8_clean - whether a text is already XML-safe UTF-8
#include "mime/cmime_internal.h"

bool cmime_utf8_clean(const char *bytes, int32_t length) {
  for (int32_t i = 0; i < length;) {
    uint32_t code = 0;
    int32_t n = cmime_utf8_sequence(bytes + i, length - i, &code);
    if (n == 0 || !cmime_xml_char(code)) return false;
    i += n;
  }
  return true;
}
