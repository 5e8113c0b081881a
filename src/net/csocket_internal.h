// csocket_internal.h - what the csocket operations share among themselves
// (the deadline clock, the readiness wait and the TLS path of read, write
// and close) and with the protocol clients above them in this module (a
// peer's text made fit for the log). Not for other modules.
#pragma once

#include <climits>
#include <cstdarg>

#include "net/csocket.h"
#include "support/clog.h"

struct clog_info;

// The monotonic time in milliseconds now, and `seconds` from now.
long long csocket_now_ms();
long long csocket_deadline(int seconds);

// The deadline of one read that starts now: the record's time-out, cut to
// end_by when that comes first.
long long csocket_read_deadline(const csocket *sock);

// Logs and records (in sock->failure) a read that saw no data by `deadline`:
// ERROR when the session's end_by has passed, else WARN "select timed out".
void csocket_timed_out(clog_info *log, csocket *sock);

// Records a reason in sock->failure (printf format; cut to fit). Accepts a
// null record.
void csocket_fail(csocket *sock, const char *format, ...) CLOG_PRINTF_FORMAT(2, 3);

// Records "<what>: <the system's reason for the last failed socket call>"
// in sock->failure without changing that reason; call before logging it.
void csocket_fail_system(csocket *sock, const char *what);

// The socket's reason for its last failure, or `otherwise` when it gave none
// (or for a null socket).
const char *csocket_failure_or(const csocket *sock, const char *otherwise);

// Copies `text` (at most `length` bytes, and up to its NUL or line end) into
// `out` (`size` bytes, cut to fit) with every byte outside 0x20-0x7E shown
// as '?': a peer's text fit for a log line, which a hostile peer cannot
// break or fill with terminal controls. `out` may be `text`.
void csocket_printable(const char *text, char *out, int size, int length = INT_MAX);

// Formats into `out` (printf format, cut to `size` bytes) and makes the
// result printable as csocket_printable does: a failure that may quote a
// peer.
void csocket_printable_vformat(char *out, int size, const char *format, va_list args);

// Waits until fd is readable (or writable, for_write) or the deadline has
// passed: 1 ready, 0 timed out, -1 failed (errno set; EINTR when a signal
// cut the wait short: wait again with the same deadline).
int csocket_wait(csocket_fd fd, bool for_write, long long deadline);

// Makes the socket for addrs[index] into fd and sets sa (port included) and
// addr_at to it. 0, or -1: no such address (ERROR), or the system refused the
// socket (logged at `level` through csocket_perror; fd is then 0).
int csocket_socket_at(clog_info *log, csocket *sock, int index, int level);

// The address of sa (len bytes) as numeric text ("127.0.0.1", "::1") in out;
// "?" when the system cannot write it.
void csocket_address_text(const sockaddr_storage &sa, socklen_t len, char *out, size_t size);

// Whether a signal has asked the run to stop (g_cfile_stop): an interrupted
// wait then ends the operation with -1 instead of waiting again, logged
// ERROR "<what>: stopped by a signal".
bool csocket_stopped(clog_info *log, const char *what);

// csocket_read and csocket_write through the record's TLS session; same
// results and log lines as the plain path. The read waits until deadline.
int csocket_tls_read(clog_info *log, csocket *sock, char *dest, int size, long long deadline);
int csocket_tls_write(clog_info *log, csocket *sock, const char *bytes, int size);

// Logs "text reason" for the last failed socket call at `level`: the
// strerror text on Linux (as clog_perror); on Windows, where Winsock leaves
// errno alone, the system's message for WSAGetLastError with
// "(Winsock error N)". Returns as clog.
int csocket_perror(clog_info *log, int level, const char *text);

// Whether the last failed socket call was interrupted by a signal and may be
// repeated (errno EINTR; WSAEINTR on Windows).
bool csocket_interrupted();

// Sends close_notify when the connection still works and releases the TLS
// session; sock->tls becomes null. Accepts a record without one.
void csocket_tls_end(clog_info *log, csocket *sock);

#ifdef _WIN32
#include <windows.h>  // before OpenSSL, whose headers undo wincrypt's X509 names
#endif
#include <openssl/ssl.h>
#include <signal.h>

// One TLS client session over the record's descriptor (set non-blocking
// while it exists, so that every wait goes through csocket_wait).
struct csocket_tls {
  SSL_CTX *ctx;
  SSL *ssl;
};

// Releases the session record without a word to the peer and sets *p to
// null; null p or *p is accepted.
void csocket_tls_destroy(csocket_tls **p);

// Holds SIGPIPE back while the TLS library writes to a peer that may have
// gone: its socket writes do not pass MSG_NOSIGNAL, and the signal would end
// the process. A SIGPIPE raised meanwhile is taken off again; the write
// itself fails with EPIPE as a plain send does.
#ifdef _WIN32
// Windows has no SIGPIPE: a write to a closed peer fails with a Winsock error.
class csocket_sigpipe_blocked {
 public:
  csocket_sigpipe_blocked() {}  // user-provided: a guard, never an unused variable
  ~csocket_sigpipe_blocked() {}
  csocket_sigpipe_blocked(const csocket_sigpipe_blocked &) = delete;
  csocket_sigpipe_blocked &operator=(const csocket_sigpipe_blocked &) = delete;
};
#else
// Set on a thread that holds SIGPIPE back for good (csocket_thread_sigpipe).
extern thread_local bool g_csocket_thread_sigpipe_held;

class csocket_sigpipe_blocked {
 public:
  csocket_sigpipe_blocked() {
    if (g_csocket_thread_sigpipe_held) return;
    active_ = true;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~csocket_sigpipe_blocked() {
    if (!active_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  csocket_sigpipe_blocked(const csocket_sigpipe_blocked &) = delete;
  csocket_sigpipe_blocked &operator=(const csocket_sigpipe_blocked &) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool active_ = false;
};
#endif

#ifdef _WIN32
// Makes the certificates of the Windows ROOT store the trust anchors of ctx
// (read once per process and shared by every context), for a session with
// no CA file or folder configured. 0, or -1 (logged ERROR) when the store
// cannot be read or is empty.
int csocket_tls_system_trust(clog_info *log, SSL_CTX *ctx);
#endif

// The TLS library's reason for the last failure of `ssl` after a result of
// `result`, as one line of text in `out` (size bytes).
void csocket_tls_reason(SSL *ssl, int result, char *out, size_t size);
