// csocket_perror - log a failed socket call with the socket layer's reason
//
// On Windows the reason is read first, before logging can change it. Its
// text comes from the system's message table; a code without a text there
// is logged by its number alone.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifdef _WIN32
#include <winsock2.h>

#include <cstring>

// The system's text for a Winsock error code without its trailing line end,
// or an empty text.
static void winsock_text(int code, char *text, size_t size) {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                text, static_cast<DWORD>(size), nullptr);
  if (length == 0) text[0] = '\0';
  size_t end = strlen(text);
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' '))
    text[--end] = '\0';
}

int csocket_perror(clog_info *log, int level, const char *text) {
  const int code = WSAGetLastError();
  char reason[256];
  winsock_text(code, reason, sizeof reason);
  const char *before = text != nullptr && text[0] != '\0' ? " " : "";
  if (text == nullptr) text = "";
  if (reason[0] == '\0') return clog(log, level, "%s%sWinsock error %d", text, before, code);
  return clog(log, level, "%s%s%s (Winsock error %d)", text, before, reason, code);
}
#else
int csocket_perror(clog_info *log, int level, const char *text) {
  return clog_perror(log, level, text);
}
#endif
