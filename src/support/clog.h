// clog.h - the levelled log of torvane.
//
// main opens one handle and passes it as the first argument to almost every
// operation of every module; a null handle logs nothing. A line of level L
// goes to the log file when L <= file_level and to the callback when
// L <= callback_level. Log-file lines carry the prefix
// "[YYYY.MM.DD hh:mm:ss pid] LEVEL " and are flushed one by one.
//
// Results are those of the log format's operations as listed (clog_open a
// handle or null, clog_setcallbacklevel 1 for a level it took, clog and
// clog_stderr what writing returned); nothing here returns 1/0 otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "support/raii.h"

// printf-style checking of clog's format. The Windows build formats with
// mingw's C99 printf (__USE_MINGW_ANSI_STDIO), which the gnu_printf checks
// describe; plain "printf" there means the runtime's own, without %zu.
#ifdef _WIN32
#define CLOG_PRINTF_FORMAT(string_index, first) \
  __attribute__((format(gnu_printf, string_index, first)))
#else
#define CLOG_PRINTF_FORMAT(string_index, first) __attribute__((format(printf, string_index, first)))
#endif

// Log levels: a higher configured level writes more lines.
inline constexpr int CLOG_MARK = 0;   // run milestones; always written to an open file
inline constexpr int CLOG_FATAL = 1;  // ends the run or fails a message
inline constexpr int CLOG_ERROR = 2;  // failed operations the run survives
inline constexpr int CLOG_WARN = 3;   // settings corrected or defaulted, time-outs
inline constexpr int CLOG_DEBUG = 4;  // results and settings
inline constexpr int CLOG_TRACE = 5;  // step-by-step progress

// Level names, five characters each: "MARK ", "FATAL", "ERROR", "WARN ",
// "DEBUG", "TRACE".
extern const char clog_text[6][6];

// Process id printed in every log-file line; set by clog_open. Atomic: a
// handle may be opened on one thread while another logs.
extern std::atomic<int32_t> g_clog_pid;

// Receives (level, text) for every line up to callback_level.
using clog_callback = int (*)(int level, const char *text);

struct clog_info {
  FILE *log_file;          // the log file, or null
  int32_t file_level;      // highest level written to log_file; 0 without one
  clog_callback callback;  // or null
  int32_t callback_level;  // highest level passed to callback; 0 without one
  int32_t file_created;    // 1 when clog_open made log_file (it did not exist)
};

// New handle logging to `path` (opened for appending through clog_fileopen_created;
// null or unopenable: no file, file_level 0; file_created says whether the
// file was made now) and to `callback`. Sets g_clog_pid. Null when memory is
// exhausted (nothing is opened then; the caller has no log to report it in).
// Release with clog_destroy.
[[nodiscard]] clog_info *clog_open(const char *path, int file_level, clog_callback callback,
                                   int callback_level);

// Installs a callback (null removes it); callback_level is not changed.
// Returns 0 (also for a null handle).
int clog_setcallback(clog_info *log, clog_callback callback);

// Stores a callback level of 0 to 5 and returns 1; any other value stores 0
// and returns 0. A null handle returns 0.
int clog_setcallbacklevel(clog_info *log, int level);

// Maps a level word to 0..5 by its first character: D/d 4, E/e 2, F/f 1,
// T/t 5, W/w 3; anything else, an empty word and null give 0.
int clog_getlevel(const char *word);

// Formats one line (printf-style, cut to 1022 characters) and passes it to
// the callback and the log file as their levels allow. A level outside 0..5
// counts as MARK. Returns 1 when the line went anywhere, else 0.
int clog(clog_info *log, int level, const char *format, ...) CLOG_PRINTF_FORMAT(3, 4);

// Logs "text error-text" (or the error text alone for a null or empty text)
// for the current errno at `level`. Returns as clog.
int clog_perror(clog_info *log, int level, const char *text);

// The standard-error callback: writes "[YYYY.MM.DD hh:mm:ss] LEVEL text\n"
// (no process id) and returns the result of flushing stderr.
int clog_stderr(int level, const char *text);

// A URL as it may be logged: any user name and password in its authority
// part are left out. Printed as "%.*s%s" with (prefix, url, rest).
struct clog_url_shown {
  int prefix;
  const char *rest;
};
clog_url_shown clog_url_parts(const char *url);

// Gives the log file `mode` (permission bits) when clog_open created it; a
// file that existed before, no file and a null handle are left alone.
// Returns 0, or -1 when the change failed (logged ERROR).
int clog_setmode(clog_info *log, int mode);

// Opens `path` again for appending (as clog_open does, file_created says
// whether it was made now) and logs to it at `file_level` from then on,
// closing the file open so far: a long-running run's answer to a rotated
// log. Returns 0, or -1 for a null handle or a path that cannot be opened
// (the line of clog_open on standard error; the old file stays in use).
int clog_reopen(clog_info *log, const char *path, int file_level);

// Flushes and closes the log file, if any; the handle then logs to its
// callback only. A null handle is ignored.
void clog_fileclose(clog_info *log);

// clog_fileclose, then releases the handle and sets *p to null; null p or
// *p is ignored.
void clog_destroy(clog_info **p);
using clog_owner = torvane::owned<clog_info, clog_destroy>;
