// cfile.h - files through raw descriptors, with a look-ahead line reader.
//
// A cfile record wraps a descriptor with the file's name, the offset the
// module believes the descriptor is at, and a 128 KiB read buffer for the
// line reader. Every operation on an open file takes a handle address (the
// address of the caller's cfile pointer); the module works on the record it
// points to and never changes the caller's variable. A null handle address
// gives -1 (null for cfile_getline_buffer, nothing for cfile_getline_next).
//
// cfile_destroy closes and releases a record; to remove a file, cfile_close,
// cfile_unlink(record->path), then cfile_destroy.
//
// The module does not log: its failures are reported through the result and
// errno, and three of them are printed with perror ("cfile_pipe()::read()",
// "cfile_pipe()::write()", "cfile_buffer()::cfile_read()").
//
// Offsets are 64-bit, so files of any size the system allows work.
//
// Results: a count or offset, or a record or line pointer, where the
// operation gives one; every other operation returns 0 for success and -1
// for failure; the line-piece readers answer yes or no (bool).
//
// Optional write buffer: cfile_setbuffered(&f, 1) makes cfile_write collect
// bytes in a 1 MiB buffer owned by the record and write it out when it
// fills. The buffer is written out before every cfile_close, cfile_sync,
// cfile_lseek, cfile_read, cfile_buffer, cfile_getline_buffer and cfile_destroy,
// by cfile_flush, and when buffering is switched off; a failure there is
// reported by that operation's -1. `offset` always counts buffered bytes as
// written. Records are unbuffered unless asked, as the standard streams are.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "support/cstring.h"
#include "support/raii.h"

struct cdigest;

// Size of the line reader's buffer. Large fills keep the lines of a big
// message from costing a system read every few lines.
inline constexpr int CFILE_BUFFER_SIZE = 131072;
// Largest stream-copy chunk (cfile_pipe reads up to this much at once).
inline constexpr size_t CFILE_PIPE_CHUNK = 65536;
// Size of the optional write buffer: a decoded part file (at most about
// 1 MiB) goes out in one or two system writes.
inline constexpr size_t CFILE_WRITE_BUFFER_SIZE = 1 << 20;

// The line reader's position and buffer and the optional write buffer,
// private to src/support (support/cfile_internal.h).
struct cfile_state;

struct cfile {
  char *path;          // owned; name given to cfile_open, or the unique temporary name
  int fd;              // the descriptor
  int64_t offset;      // where the module believes the descriptor is
  cfile_state *state;  // owned; made at the first buffer fill, line or write buffering
};

// Standard streams: empty path, descriptors 0, 1 and 2. Pass &PCFILE_STDIN
// as a handle address. Never closed or freed by the program.
extern cfile CFILE_STDIN, CFILE_STDOUT, CFILE_STDERR;
extern cfile *PCFILE_STDIN, *PCFILE_STDOUT, *PCFILE_STDERR;

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes a standard stream's number. Call
// it first in main. 0, or -1 (errno set) when one could not be opened.
int cfile_std_reserve();

// New empty record (no path, descriptor -1). Null when memory is
// exhausted. Caller releases it with cfile_destroy.
[[nodiscard]] cfile *cfile_new();

// Opens `path` with the open(2) flags (no permission argument: files are
// only created through cfile_mkstemp); path copied, offset 0. Null when the
// open fails (errno kept) or memory is exhausted; nothing stays allocated.
[[nodiscard]] cfile *cfile_open(const char *path, int flags);

// Creates a new file from a template ending in "XXXXXX" (replaced to make the
// name unique), exclusively, read-write, mode 0600; path holds the final
// name. Null for a null or unusable template (errno kept).
[[nodiscard]] cfile *cfile_mkstemp(const char *name_template);

// Turns the write buffer on (on != 0) or off (writing out what it holds).
// Returns 0, or -1 for a null handle address, exhausted memory or a failed
// write-out.
int cfile_setbuffered(cfile **f, int on);

// Non-zero (the number of the signal that asked for it) once the run is to
// stop; set by the program's signal handler, 0 at start. While it is set,
// cfile_read fails at once with EINTR. An atomic rather than a volatile
// sig_atomic_t, because the parse of a piped message reads it on a second
// thread; a lock-free atomic may be stored to in a signal handler.
extern std::atomic<int> g_cfile_stop;
static_assert(std::atomic<int>::is_always_lock_free);

// Reads up to `count` bytes with one system read (after writing out the write
// buffer and calling the record's `reading` hook, see cfile_sethooks).
// Returns the count (0 at end of file) and advances offset, or -1 (also with
// EINTR once g_cfile_stop is set).
ssize_t cfile_read(cfile **f, void *dest, size_t count);

// Writes all `count` bytes, retrying short writes and EINTR (or buffers them,
// see above). Returns count and advances offset by it, or -1 when a write
// fails (disk full, I/O error): offset then counts only the bytes written.
ssize_t cfile_write(cfile **f, const void *bytes, size_t count);

// Writes out the write buffer. Returns 0, or -1 (errno set) when that fails.
int cfile_flush(cfile **f);

// Repositions the descriptor (SEEK_SET, SEEK_CUR, SEEK_END). Returns the new
// offset and stores it in offset, or -1 with offset unchanged.
int64_t cfile_lseek(cfile **f, int64_t offset, int whence);

// Forces the file's data to storage (fsync, after writing out the write
// buffer). Returns 0 or -1.
int cfile_sync(cfile **f);

// Makes the file at `path` durable, bytes and name: syncs the file, then the
// directory holding it (only the file on Windows). For a copy that is about
// to be the only one of a message. Returns 0, or -1 with errno set.
int cfile_sync_path(const char *path);

// Replaces the file at `path` whole or not at all. A temporary beside it is
// made exclusively with mode 0600, never through a link: from `temporary`, a
// template ending in "XXXXXX" (cfile_mkstemp), or with `fixed` at that very
// name, where a file left by a writer that did not finish is removed first
// (for a file that only one writer ever writes). `write` puts the new content
// in it; it is synced, closed, `before_rename` (if given) is called, it is
// renamed over `path` (replacing it on Windows too), and the directory
// holding `path` is synced (not on Windows, which cannot).
struct cfile_replacement {
  const char *path;
  const char *temporary;
  bool fixed;
  // Writes the new content through *f: 0, or -1 with errno set.
  int (*write)(void *context, cfile **f);
  // Null, or called once the temporary is complete (Windows replaces no
  // file that is open: a caller holding the old one open closes it here).
  void (*before_rename)(void *context);
  void *context;
};

// The step a replacement failed at.
enum class cfile_replace_step {
  none,
  create,  // the temporary could not be made; nothing changed
  write,   // writing, syncing, closing or renaming failed: the old file stands, the temporary is
           // gone
  folder   // the file was replaced, but the directory's sync failed
};

// Does the replacement. 0; or -1 with errno set and *failed (when given)
// saying where.
int cfile_replace(const cfile_replacement *r, cfile_replace_step *failed = nullptr);

// Every sync of this module calls this hook with the descriptor and the
// path it belongs to (the directory's for a directory); it returns what
// fsync(2) would. It is fsync (_commit on Windows) unless a test puts a
// counting function here.
using cfile_sync_fn = int (*)(int fd, const char *path);
extern cfile_sync_fn cfile_sync_hook;

// Hooks: a record can be given a set of functions that the module calls at
// fixed points of its writes, reads and close, with a context it neither
// owns nor looks into. They let a caller follow or take over a record's
// input and output (spool.h builds a growing-file follower and a writer
// thread on them) without this module knowing of threads. A null function is
// not called. The hooks run on the thread that uses the record.
struct cfile_hooks {
  // After bytes reached the descriptor through the record (cfile_write and
  // the write-out of the buffer): `written` is the record's offset then.
  // cfile_sethooks calls it once at once with what has reached the
  // descriptor so far (the offset less the bytes in the write buffer).
  void (*written)(void *context, int64_t written);
  // Before each cfile_read of `count` bytes at the record's `offset`, after
  // the write buffer was written out.
  void (*reading)(void *context, int64_t offset, size_t count);
  // Whenever the record's own bytes must be in place: at the start of every
  // write-out of the buffer (cfile_flush and all that call it, even with
  // nothing to write) and before an unbuffered write.
  void (*writing)(void *context);
  // Takes a buffered record's full write buffer in place of writing it out,
  // and at cfile_close of an open descriptor the bytes left in the buffer
  // (none without one) with the descriptor. `buffer` (from malloc, CFILE_WRITE_BUFFER_SIZE bytes;
  // null only when `length` is 0) now belongs to the hook, which is to write its first `length`
  // bytes to `fd` and, with `close`, to close `fd`. Returns the buffer (from malloc, of that size)
  // the record fills next, or null: for a close, or when there is none (that write then fails with
  // -1). A cfile_close that it takes answers 0; the record's fd becomes -1 and the record keeps no
  // hooks.
  char *(*hand)(void *context, int fd, char *buffer, size_t length, bool close);
  // In place of the system read of a cfile_read (after `reading`): places up
  // to `count` bytes of the file at `offset` in `dest` and returns their
  // number (0 at the end), or -1 to leave this read to the system. The
  // record's offset advances by what it placed; the descriptor is moved
  // there before the next read or relative seek that goes to the system.
  ssize_t (*supply)(void *context, int64_t offset, void *dest, size_t count);
};

// Gives the record `hooks` (kept by address, so they must outlive their use;
// null: none) with `context`, in place of earlier ones. 0, or -1 for a null
// handle address or exhausted memory.
int cfile_sethooks(cfile **f, const cfile_hooks *hooks, void *context);

// Copies src into dest until src ends, in chunks of up to CFILE_PIPE_CHUNK
// bytes. Mode 0 copies unchanged; mode 1 puts a CR before every LF not
// preceded by a CR, across chunk boundaries. Does not sync dest: whether the
// copy must survive a crash is the caller's decision (cfile_sync,
// cfile_sync_path). Returns the bytes written,
// or -1 at once after perror("cfile_pipe()::read()") or
// perror("cfile_pipe()::write()") when a read or a write fails (what was
// written stays in dest; errno keeps the failure's reason). With `digest`
// given, every byte written to dest is added to it as it is stored, so the
// stored copy's SHA-256 costs no second pass.
//
// With `state` given, the copy goes on from where an earlier call with the
// same state stopped (mode 1 remembers whether the last byte stored was a
// CR), stops after the chunk that brings the bytes this call read to at
// least state->stop_after (0: no bound), and sets state->ended once src has
// ended. Without it, the copy runs to the end of src in one go.
struct cfile_pipe_state {
  bool last_was_cr = false;
  bool ended = false;
  int64_t stop_after = 0;
};
int64_t cfile_pipe(cfile **dest, cfile **src, int mode, cdigest *digest = nullptr,
                   cfile_pipe_state *state = nullptr);

// Mode 1 of cfile_pipe for one chunk in[0, n): a CR before every LF that no
// CR comes before (the byte before in[0] being a CR when *last_was_cr).
// Returns the bytes to store, in itself when no LF needed one, else in out
// (room for 2 * n bytes); sets *length to their count and *last_was_cr to
// whether the chunk's last byte is a CR (unchanged for n == 0).
const char *cfile_crlf(const char *in, size_t n, char *out, size_t *length, bool *last_was_cr);

// Refills the read buffer from file offset offset + delta (allocating it on
// first use; no seek when delta is 0). Returns the bytes placed, or -1
// (perror "cfile_buffer()::cfile_read()" for a failed read; the buffered
// bytes are then kept as they were).
int cfile_buffer(cfile **f, int64_t delta);

// Hands out the current line, separator included, in `line` (its old content
// is discarded); the last line may lack the separator. Until
// cfile_getline_next, every call hands out the same line again (from the
// buffer when the current fill still holds its start, else re-read from
// the line's start). A line after a taken one starts right after it while
// the fill is current, or at the descriptor's offset when the file was
// moved, read or written through the record since. Returns
// `line`, or null at end of file, on a read error, or for a null
// separator/handle address (line then untouched).
cstring *cfile_getline_buffer(cfile **f, const char *separator, cstring *line);

// Marks the line last handed out as consumed; repeated calls consume one.
void cfile_getline_next(cfile **f);

// Closes the descriptor (after writing out the write buffer); the record
// keeps its path. Returns 0, or -1 when the close or the write-out failed.
int cfile_close(cfile **f);

// Removes the file by name. Returns the unlink(2) result; -1 for null.
int cfile_unlink(const char *path);

// Closes the descriptor when it is open (writing out the write buffer; a
// failure there is not reported: call cfile_close first to see it),
// releases path, buffers and record, and sets *f to null. Accepts a null f
// or *f; the standard streams are left alone.
void cfile_destroy(cfile **f);
using cfile_owner = torvane::owned<cfile, cfile_destroy>;

// ---- body lines in pieces ---------------------------------------------------
//
// The same look-ahead protocol as cfile_getline_buffer, for lines of any
// length: a line is handed out in pieces of bounded size, straight from the
// read buffer where a piece lies inside one fill, so no line is ever held
// whole. Both readers share the record's position: a line left untaken by
// one comes back to the other. A piece is valid until the next operation on
// the record. Lines end in CR LF.

// Default piece size of cfile_line_get.
inline constexpr int32_t CFILE_LINE_PIECE = 32768;

struct cfile_line {
  const char *data;  // bytes of the current piece
  int32_t length;    // their number
  bool last;         // the piece ends the line (CR LF or end of file)
  int64_t start;     // file offset of the line's first byte
  int64_t next;      // file offset just past the piece
  cstring *scratch;  // owned; holds a piece that spans two buffer fills
};

// Hands out the first piece of the current line (the untaken one again, or
// the one after the line taken last): up to the larger of CFILE_LINE_PIECE
// and `head` bytes, one more when they end in CR and the LF follows, or
// through the line's CR LF. The line stays untaken until cfile_line_next.
// False at end of file, on a read error or when memory is exhausted.
bool cfile_line_get(cfile **f, cfile_line *line, int32_t head);

// Hands out the next piece (up to CFILE_LINE_PIECE bytes) of the current
// line; false when the line has no more (line->last was set).
bool cfile_line_more(cfile **f, cfile_line *line);

// Moves the piece position back to file offset `at` within the current
// line (line->start or an offset handed out in line->next), so that the
// next cfile_line_more reads from there again.
void cfile_line_rewind(cfile_line *line, int64_t at);

// Takes the current line, skipping the pieces not yet handed out.
void cfile_line_next(cfile **f, cfile_line *line);

// Releases the line's scratch string; the record may be used again.
void cfile_line_release(cfile_line *line);

// The whole lines (each through its CR LF) that the current buffer fill
// holds from the current line on, handed out in place without reading: sets
// *data and returns their byte count, 0 when the fill holds no whole line
// there (or holds none, or is stale). Valid until the next operation on the
// record; nothing is taken.
int64_t cfile_line_run(cfile **f, const char **data);

// One past the last CR LF in [from, end), or null when there is none.
const char *cfile_last_line_end(const char *from, const char *end);

// Takes the first `count` bytes of what cfile_line_run handed out last;
// `count` must end at one of its line ends. The next line starts after them.
void cfile_line_run_take(cfile **f, int64_t count);
