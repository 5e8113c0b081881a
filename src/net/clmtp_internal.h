// clmtp_internal.h - what the LMTP server's own files share (private to src/net).
#pragma once

#include "net/clmtp.h"
#include "support/clog.h"

struct clog_info;

// What clmtp_fill gives besides a count of bytes.
inline constexpr int CLMTP_FILL_CLOSED = 0;   // the peer closed
inline constexpr int CLMTP_FILL_LOST = -1;    // time limit, stop signal or failure (`failure`)
inline constexpr int CLMTP_FILL_ENDING = -2;  // `ending` asked while waiting (only `between`)

// Receives more bytes into input (moving what is untaken to its start
// first), waiting until `deadline` (csocket_now_ms) at most. `between`:
// the wait is for a command, so `ending` is asked once a second. Returns
// the bytes added or one of the values above; a loss sets lost and
// failure.
int clmtp_fill(clog_info *log, clmtp *s, long long deadline, bool between);

// Marks the session lost with the reason `why` (printf-like).
void clmtp_fail(clmtp *s, const char *format, ...) CLOG_PRINTF_FORMAT(2, 3);
