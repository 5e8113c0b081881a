// csocket_winsock_stop - stop Winsock once (Windows build only)
#include "net/csocket.h"
#include "support/clog.h"

void csocket_winsock_stop(clog_info *log) {
#ifdef _WIN32
  clog(log, CLOG_TRACE, "csocket_winsock_stop(): cleaning up Winsock");
  WSACleanup();
  clog(log, CLOG_DEBUG, "csocket_winsock_stop(): cleanup finished");
#else
  (void)log;
#endif
}
