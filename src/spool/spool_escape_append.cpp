// spool_escape_append - a text written as a part of a file name
#include <cctype>
#include <cstring>

#include "spool/spool_internal.h"

void spool_escape_append(std::string &out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (isalnum(c) != 0 || (c != 0 && strchr(".-_@+", c) != nullptr)) {
      out += byte;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}
