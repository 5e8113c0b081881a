// csocket_winsock_start - start Winsock 2.2 (Windows build only)
#include "net/csocket.h"
#include "support/clog.h"

// Does nothing but return 0 outside Windows, so callers need no platform test.
int csocket_winsock_start(clog_info *log) {
#ifdef _WIN32
  clog(log, CLOG_DEBUG, "csocket_winsock_start(): doing WIN32 socket init");
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    clog(log, CLOG_FATAL, "csocket_winsock_start(): WinSock version 2.2 not available");
    return -1;
  }
  // WSAStartup can succeed with a lower version than the one asked for; that start still has to be
  // balanced by WSACleanup before failing.
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    clog(log, CLOG_FATAL, "csocket_winsock_start(): WinSock version 2.2 not available");
    WSACleanup();
    return -1;
  }
#else
  (void)log;
#endif
  return 0;
}
