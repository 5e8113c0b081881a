// parse_ahead - parse a piped message on a second thread while it is stored
//
// Storing standard input and parsing the stored copy are the two halves of
// a pipe run's own work, and each would otherwise wait for the other: the
// copy is written in full, then read back in full. Here the parser reads the
// copy as it grows (spool_follow), on a thread of its own, so both run at
// once and the HTTP library can be bound while the parse finishes.
// save_input starts it only for a message that goes on past its first
// stretch: a short one is parsed once stored, without a thread.
//
// What stays as it was: the stored file is written by save_input alone, the
// part files and their bytes are those of the same parse, and the parse
// sees the end of the message only once the copy has ended (a third thread
// writes the part files as they fill, but the files and bytes are the
// same). The thread
// parses without the log handle (the parser writes no lines of its own; the
// tree lookups' TRACE lines would interleave with the main thread's), and
// it does not take the stop signals: those reach the main thread, whose copy
// ends, which ends the parse.
#include <fcntl.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/quiet_thread.h"
#include "xml/cxml.h"

struct parse_ahead {
  const spool *where = nullptr;
  int32_t max_parts = 0;
  spool_growth *growth = nullptr;
  cfile *reader = nullptr;
  std::thread worker;
  xml_node *email = nullptr;  // the parse's document until taken
  spool_parts parts;          // its part files until taken
  cmime_outcome found{};
};

namespace {

void release(parse_ahead *p) {
  cfile_destroy(&p->reader);
  spool_growth_destroy(&p->growth);
  delete p;
}

// The parse, with the part files written by a thread of their own while
// it goes on (without one when it cannot be started). A write or close
// that failed behind fails the parse as one that failed in it would: its
// part files are removed and there is no document.
void parse(parse_ahead *p) {
  spool_behind *writer = spool_behind_new();
  xml_node *email = cmime_message_parse(nullptr, &p->reader, p->where, p->max_parts, writer,
                                        &p->found, &p->parts);
  if (spool_behind_destroy(&writer) != 0 && email != nullptr) {
    p->found.part_file_error = errno != 0 ? errno : EIO;
    spool_parts_remove(nullptr, &p->parts);
    cxml_node_destroy(nullptr, &email);
  }
  p->email = email;
}

// Starts the worker, leaving the stop signals to the main thread; without a
// thread the message is parsed after it is stored.
bool start_worker(parse_ahead *p) {
  return quiet_thread_start(&p->worker, [p] { parse(p); });
}

}  // namespace

parse_ahead *parse_ahead_start(const run_config *config, cfile **writer) {
  if (config == nullptr || config->tmp == nullptr || writer == nullptr || *writer == nullptr)
    return nullptr;
  auto *p = new (std::nothrow) parse_ahead;
  if (p == nullptr) return nullptr;
  p->where = config->tmp;
  p->max_parts = config->max_parts;
  p->growth = spool_growth_new();
  if (p->growth != nullptr) p->reader = cfile_open((*writer)->path, O_RDONLY);
  if (p->reader == nullptr || spool_follow(&p->reader, p->growth) != 0 || !start_worker(p)) {
    release(p);
    return nullptr;
  }
  // Only now does the writer point at the growth record: a record that is
  // released above is never published to.
  if (spool_grow(writer, p->growth) != 0) {
    parse_ahead_destroy(&p);  // ends the parse at once and drops what it made
    return nullptr;
  }
  return p;
}

spool_growth *parse_ahead_growth(parse_ahead *p) { return p != nullptr ? p->growth : nullptr; }

void parse_ahead_stored(parse_ahead *p) {
  if (p != nullptr) spool_growth_end(p->growth);
}

xml_node *parse_ahead_take(parse_ahead *p, cmime_outcome *found, spool_parts *parts) {
  if (p == nullptr) return nullptr;
  spool_growth_end(p->growth);  // in case the copy did not say so
  if (p->worker.joinable()) p->worker.join();
  // The parse has read all it will: the stored copy is closed, so that it
  // can be removed once delivered (Windows removes no file that is open).
  cfile_destroy(&p->reader);
  xml_node *email = p->email;
  p->email = nullptr;
  if (found != nullptr) *found = p->found;
  if (parts != nullptr) parts->files.swap(p->parts.files);
  return email;
}

void parse_ahead_destroy(parse_ahead **ahead) {
  if (ahead == nullptr || *ahead == nullptr) return;
  parse_ahead *p = *ahead;
  *ahead = nullptr;
  if (xml_node *email = parse_ahead_take(p, nullptr, nullptr)) {
    spool_parts_remove(nullptr, &p->parts);
    cxml_node_destroy(nullptr, &email);
  }
  release(p);
}
