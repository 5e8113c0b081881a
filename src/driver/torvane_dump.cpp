// torvane-dump - show the document torvane would post for one stored message
//
// Parses a stored message file the way the delivery does, completes the
// document with the same driver elements, and prints the XML text exactly as
// the parser script receives it in its "xml" field. The part files stay in
// the given directory for inspection; nothing is posted or deleted. With
// --utf8 the document is made as the `utf8` setting makes it, with --json
// printed as the JSON text the field "json" carries (`document` json).
//
//   torvane-dump [--utf8] [--json] MESSAGE-FILE [TMP-DIR]

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

constexpr int kLogLevel = CLOG_WARN;

void usage(FILE *out, const char *program) {
  fprintf(out,
          "Usage: %.80s [--utf8] [--json] MESSAGE-FILE [TMP-DIR]\n"
          "Parses MESSAGE-FILE (a stored message, CR LF line ends) as torvane\n"
          "does, completes the document and prints its XML text on standard\n"
          "output. The decoded part files are made in TMP-DIR (default: the\n"
          "current directory) as %sXXXXXX and left there. --utf8 makes\n"
          "every text of the document well-formed UTF-8, as the utf8 setting\n"
          "does. --json prints the document as JSON, as the document setting\n"
          "json posts it. Log lines of level WARN and below go to standard\n"
          "error. Exit status: 0 parsed, 64 wrong command line, 70 not\n"
          "parsed.\n"
          "--help shows this text, --version the version.\n",
          program, spool_prefix(spool_kind::part));
}

// Parses and prints; returns the exit status.
int dump(clog_info *log, const char *message_path, const spool *where, int utf8, bool json) {
  cfile_owner file(cfile_open(message_path, O_RDONLY));
  if (file == nullptr) {
    clog_perror(log, CLOG_FATAL, message_path);
    return TORVANE_EX_SOFTWARE;
  }
  cfile *reader = file.get();
  cmime_outcome found{};
  // The part files are written by a thread of their own while the parse
  // goes on, as in a pipe run; one that failed there fails the parse.
  spool_parts_owner parts(spool_parts_new());
  spool_behind *writer = parts != nullptr ? spool_behind_new() : nullptr;
  cxml_node_owner email(cmime_message_parse(log, &reader, where, CMIME_DEFAULT_MAX_PARTS, writer,
                                            &found, parts.get()));
  if (spool_behind_destroy(&writer) != 0 && email != nullptr) {
    found.part_file_error = errno != 0 ? errno : EIO;
    spool_parts_remove(log, parts.get());
    email.reset();
  }
  file.reset();
  if (email == nullptr) {
    if (found.too_many_parts != 0)
      clog(log, CLOG_ERROR, "%s: the message has more than %d parts", message_path,
           CMIME_DEFAULT_MAX_PARTS);
    if (found.part_file_error != 0)
      clog(log, CLOG_ERROR, "%s: a part file could not be written (%s)", message_path,
           strerror(found.part_file_error));
    clog(log, CLOG_FATAL, "%s: the message could not be parsed", message_path);
    return TORVANE_EX_SOFTWARE;
  }
  header_cuts_log(log, found, message_path);
  if (document_complete(log, email.get(), message_path, utf8) != 0) {
    clog(log, CLOG_FATAL, "%s: the document could not be completed", message_path);
    return TORVANE_EX_SOFTWARE;
  }
  cstring_owner text(json ? document_json(email.get())
                          : cxml_node_tostring(nullptr, email.get(), 0));
  if (text == nullptr) {
    clog(log, CLOG_FATAL, "%s: no %s text could be made", message_path, json ? "JSON" : "XML");
    return TORVANE_EX_SOFTWARE;
  }
  size_t length = static_cast<size_t>(text->length);
#ifdef _WIN32
  // The document's bytes as posted: text mode would write CR LF for each LF
  // (and CR CR LF for a CR LF in its texts).
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (fwrite(text->buffer, 1, length, stdout) != length || fflush(stdout) != 0) {
    clog_perror(log, CLOG_FATAL, "standard output:");
    return TORVANE_EX_SOFTWARE;
  }
  return TORVANE_EX_OK;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything opens a file: descriptors 0-2 stay the standard streams.
  if (cfile_std_reserve() != 0) {
    perror("torvane-dump: /dev/null");
    return TORVANE_EX_SOFTWARE;
  }
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "torvane-dump";
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(stdout, program);
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("torvane-dump %s\nparser_version of the message document: 2.x build %s\n",
           TORVANE_VERSION, TORVANE_BUILD);
    return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
  }
  int utf8 = 0;
  bool json = false;
  while (argc > 1 && (strcmp(argv[1], "--utf8") == 0 || strcmp(argv[1], "--json") == 0)) {
    if (argv[1][2] == 'u')
      utf8 = 1;
    else
      json = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    usage(stderr, program);
    return TORVANE_EX_USAGE;
  }
  clog_owner log(clog_open(nullptr, 0, clog_stderr, kLogLevel));
  // The folder is taken as given, a separator added when it lacks one.
  spool_owner where(spool_open(nullptr, argc == 3 ? argv[2] : ""));
  if (log == nullptr || where == nullptr) {
    clog_stderr(CLOG_FATAL, "Out of memory before the message could be read");
    return TORVANE_EX_SOFTWARE;
  }
  return dump(log.get(), argv[1], where.get(), utf8, json);
}
