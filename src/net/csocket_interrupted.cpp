// csocket_interrupted - whether the last socket call was cut short by a signal
#include "net/csocket_internal.h"

#ifdef _WIN32
#include <winsock2.h>

bool csocket_interrupted() { return WSAGetLastError() == WSAEINTR; }
#else
#include <cerrno>

bool csocket_interrupted() { return errno == EINTR; }
#endif
