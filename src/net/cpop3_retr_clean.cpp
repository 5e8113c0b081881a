// cpop3_retr_clean - turn NUL bytes of received data into spaces
//
// The reply is handled with C-string functions, which would stop at a NUL;
// making every NUL a space keeps all of the data visible to them.
#include <algorithm>

#include "net/cpop3_internal.h"

void cpop3_retr_clean(char *bytes, int count) {
  if (bytes == nullptr || count <= 0) return;
  std::replace(bytes, bytes + count, '\0', ' ');
}
