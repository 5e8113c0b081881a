// spool_internal.h - helpers the spool's operations share
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "spool/spool.h"

// Appends `text` to `out` as a part of a file name: letters, digits and
// ".-_@+" as they are, every other byte as %XX, so that no text leads out of
// the spool and two texts never give the same name.
void spool_escape_append(std::string &out, std::string_view text);

// Whether `text` is six letters or digits (mkstemp's characters, whatever
// the locale) and nothing after them.
bool spool_unique_is(const char *text);

// ---- the part-file writer and the growing-file follower -----------------------

// How far the writer of a growing file has come. `written` only grows; a
// follower may read the bytes below it, which write(2) has placed.
// Bytes of the file a writer still holds in memory (spool_pipe's slots),
// which followers copy instead of reading the file.
struct spool_growth_span {
  int64_t at = 0;  // file offset of bytes[0]
  const char *bytes = nullptr;
  size_t length = 0;  // 0: none
};

struct spool_growth {
  std::mutex lock;
  std::condition_variable changed;
  int64_t written = 0;
  bool ended = false;
  spool_growth_span spans[4];  // shown by spool_pipe, one per slot
};

// A writer thread (spool_behind_new) and the jobs it is given: a full write
// buffer, or a record's last bytes and its close. The thread writes a job
// while its giver fills the next buffer. At most one full buffer is under
// way at a time; a close with few bytes left carries a copy of them, so
// that it can wait behind a full buffer without holding one. A written
// buffer is kept as the spare for the next hand-over, so two buffers go
// back and forth.
struct spool_behind_job {
  int fd = -1;
  char *bytes = nullptr;  // CFILE_WRITE_BUFFER_SIZE bytes, owned by the job; null: in `few`
  size_t length = 0;
  bool close = false;
  char few[4096];
};

struct spool_behind {
  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;
  spool_behind_job jobs[2];     // given, first one first
  int given = 0;                // jobs not yet taken
  bool busy = false;            // the thread is doing the job it took
  int busy_fd = -1;             // that job's descriptor
  bool full_under_way = false;  // a job with a full buffer is given or being done
  bool ending = false;          // spool_behind_destroy: no more jobs come
  int failure = 0;              // errno of the first write or close that failed
  char *spare = nullptr;        // a written buffer for the next hand-over
};

// The `hand` hook of a record written behind (see cfile_hooks): gives w a
// job for `buffer` after w's earlier full one is done, and returns the
// buffer the record goes on in (the spare, or a new one; without memory for
// it, the given one once written; null for a close).
char *spool_behind_hand(void *w, int fd, char *buffer, size_t length, bool close);

// Waits until the writer has done every job it was given.
void spool_behind_idle(spool_behind *w);

// Writes `length` bytes to fd and, with `close`, closes it; 0 or the errno
// of the failure (what the writer does with a job).
int spool_behind_run(int fd, const char *bytes, size_t length, bool close);
