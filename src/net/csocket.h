// csocket.h - one outgoing TCP connection (IPv4 or IPv6) with read time-outs.
//
// A thin layer over the system's sockets for the POP3 client: resolve a
// server name once into every address it has, create the socket and connect
// it, trying the addresses in the resolver's order, send whole buffers,
// receive with a time-out, close. Every operation takes the log handle first
// and logs what it does under its own name ("csocket_read(): ..."); failed
// system calls go through clog_perror. Results are 0 for success and -1 for
// failure unless stated. The caller drives the steps in this order:
// csocket_new, csocket_winsock_start, csocket_set_port, csocket_set_timeout,
// csocket_resolve, csocket_set_type, csocket_socket, csocket_connect,
// (csocket_tls_start,) csocket_write / csocket_read, csocket_close,
// csocket_destroy, csocket_winsock_stop. A closed record is connected again with
// csocket_socket and csocket_connect, from the first address on.
//
// TLS: once csocket_tls_start has succeeded, csocket_read and csocket_write
// carry the bytes through the TLS session instead of the bare socket, with
// the same time-out, results and log lines, so a caller reads and writes a
// TLS connection exactly as a plain one. csocket_close ends the session.
#pragma once

#include <cstdint>

#include "support/raii.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET csocket_fd;
#else
#include <netinet/in.h>
#include <sys/socket.h>
typedef int csocket_fd;
#endif

struct clog_info;
struct csocket_tls;

// One address a server name resolved to, without its port.
struct csocket_address {
  sockaddr_storage sa;  // an AF_INET or AF_INET6 address
  socklen_t len;        // bytes of sa in use
};

struct csocket {
  csocket_fd fd;           // 0 when no socket is open (also after a close), -1 after a failed close
  sockaddr_storage sa;     // the address fd is for, port included (csocket_socket, csocket_connect)
  socklen_t sa_len;        // bytes of sa in use; 0 before the first csocket_socket
  int type;                // socket type for csocket_socket (1: stream)
  uint16_t port;           // the peer's port (csocket_set_port)
  csocket_address *addrs;  // owned: every address of the server, in the resolver's order
  int addr_count;          // entries in addrs
  int addr_at;             // index in addrs of the address in sa
  int timeout;             // longest wait of one csocket_read, in seconds (30 in a new record)
  csocket_tls *tls;        // owned TLS session once csocket_tls_start succeeded, else null
  long long end_by;        // monotonic ms past which no read waits (csocket_set_end); 0: none
  char failure[200];       // the reason of the last failed operation, one line; "" until then
};

// What a TLS client checks of its server (csocket_tls_start). The texts are
// borrowed for the call.
struct csocket_tls_settings {
  const char *host;    // name or address the certificate must be issued for
  const char *cainfo;  // file of trusted CA certificates, or null
  const char *capath;  // directory of trusted CA certificates, or null
  int verify;          // 0: no certificate check (logged WARN); anything else: full check
};

// Default read time-out of a new record, in seconds.
inline constexpr int CSOCKET_DEFAULT_TIMEOUT = 30;

// New record: timeout 30, everything else zero. Null (logged FATAL) when
// memory is exhausted. Release with csocket_destroy.
[[nodiscard]] csocket *csocket_new(clog_info *log);

// Starts Winsock 2.2 (Windows build; FATAL and -1 when 2.2 is not there).
// Returns 0 and logs nothing on Linux. Starts and stops nest.
int csocket_winsock_start(clog_info *log);

// Stores the port the connection is made to (in every address tried).
// -1 (ERROR) for a null record.
int csocket_set_port(clog_info *log, csocket *sock, uint16_t port);

// Sets the read time-out in seconds; 0 is accepted (reads then succeed only
// when data is already waiting). -1 (ERROR) for a null record, -1 (WARN) for
// a negative value, which leaves the time-out unchanged.
int csocket_set_timeout(clog_info *log, csocket *sock, int seconds);

// Sets the end of the whole dialogue `seconds` from now (0: none): no later
// csocket_read or TLS handshake waits past it, whatever its own time-out
// (ERROR "csocket_read(): the time limit of the session has passed"). -1
// (ERROR) for a null record or a negative value.
int csocket_set_end(clog_info *log, csocket *sock, int seconds);

// 1 when received data is waiting to be read now (for TLS: application
// data, not just protocol records), 0 when none is (or the peer has only
// closed), without waiting. Expects a valid record.
int csocket_pending(clog_info *log, csocket *sock);

// Resolves a host name, IPv4 or IPv6 address with the system resolver
// (getaddrinfo) and keeps a copy of every IPv4 and IPv6 address it gives, in
// its order, in addrs. -1 (ERROR with the resolver's text) when the name does
// not resolve, has no such address, or an argument is null.
int csocket_resolve(clog_info *log, csocket *sock, const char *server);

// Sets the socket type used by csocket_socket. -1 (ERROR) for a null record.
int csocket_set_type(clog_info *log, csocket *sock, int type);

// Creates the socket for the first resolved address (its family, type,
// protocol 0) into fd and sets sa to that address; not yet connected. -1
// (ERROR) without an address, -1 (FATAL through clog_perror) when the system
// refuses.
int csocket_socket(clog_info *log, csocket *sock);

// Connects fd to sa; when that fails and more addresses follow, closes fd,
// makes a socket for the next address and tries it (WARN with the address
// and the reason), until one connects or none is left. Blocks for each as
// long as the system lets it (the time-out does not apply), never past end_by
// when one is set (ERROR "csocket_connect(): the time limit of the session
// has passed"; the Windows build waits as the system lets it). -1 (ERROR
// through clog_perror, for the last address tried) when none connects; fd
// then holds the last socket made, or 0. Expects a valid record.
int csocket_connect(clog_info *log, csocket *sock);

// Waits at most `timeout` seconds in all for data, then receives once, at
// most `size` bytes, and puts a NUL after them (`dest` holds size + 1
// bytes). Returns the bytes received (0: the peer has closed), or -1 for a
// null dest, a time-out (WARN "csocket_read()::select timed out"; the
// connection stays usable) or a failed wait or receive (ERROR). Retries
// after signals, unless a stop signal asked the run to end (g_cfile_stop,
// support/cfile.h): then -1 (ERROR "csocket_read(): stopped by a signal").
// Never waits past end_by. Every failure of an operation (also of connect,
// write, name look-up and TLS) leaves its reason in `failure`. Expects a
// valid record.
int csocket_read(clog_info *log, csocket *sock, char *dest, int size);

// Sends all `size` bytes, continuing partial sends and retrying after
// signals (not after a stop signal, as csocket_read). Returns size (0 for 0 bytes), or -1 for a
// null source, a negative size or a failed send (ERROR); a peer that has closed gives -1, never a
// signal. Expects a valid record.
int csocket_write(clog_info *log, csocket *sock, const char *bytes, int size);

// Starts TLS on the connected socket: handshake within the read time-out,
// then the certificate chain checked against cainfo and capath when either
// is set (the system's trust store otherwise) and the certificate's names
// against host (a DNS name or an IP address). Returns 0, or -1 with an
// ERROR line giving the TLS library's reason ("certificate verify failed:
// unable to get local issuer certificate", "hostname mismatch", ...); the
// connection is then unusable and only csocket_close remains. Builds
// without TLS log ERROR and return -1. Expects a valid record.
int csocket_tls_start(clog_info *log, csocket *sock, const csocket_tls_settings &settings);

// Stops both directions of the connection without closing the descriptor:
// every later csocket_write fails and every later csocket_read returns 0.
// Used once a dialogue has lost step with its peer. -1 for a null record or
// nothing open, else the system's result (failure logged ERROR).
int csocket_shutdown(clog_info *log, csocket *sock);

// Ends and releases the TLS session first, if there is one (a close_notify
// is sent when the connection still works); then closes fd once (a close cut
// short by a signal has released the descriptor all the same, and is not
// repeated) and sets it to 0. Returns 0; fd
// itself, without a system call, when it is 0 or below; -1 (ERROR) for a
// null record or a failed close, which leaves fd at -1.
int csocket_close(clog_info *log, csocket *sock);

// Closes the socket if it is open (csocket_close, logged), wipes and
// releases addrs, zeroes and releases the record and sets *p to null; null p
// or *p is accepted.
void csocket_destroy(clog_info *log, csocket **p);
using csocket_owner = torvane::logged<csocket, csocket_destroy>;

// Stops Winsock once (Windows build); does nothing on Linux.
void csocket_winsock_stop(clog_info *log);

// Holds SIGPIPE back on the calling thread from now on, for a thread that
// never unblocks it again: its TLS reads and writes then skip holding it
// back around each call. Does nothing on Windows.
void csocket_thread_sigpipe();
