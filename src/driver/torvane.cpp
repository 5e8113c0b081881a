// torvane - feed incoming e-mail to a web application's parser script
//
// One process is one run: command line, log, configuration, intake (one
// message from standard input, or every message of the configured POP3
// mailboxes), binding of the HTTP library, one delivery per stored message,
// shut-down. Each phase logs its own lines; main only sequences them and
// picks the exit status, which is that of the last message handled.
//
//   torvane xml_config_file log_level log.txt

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "xml/cxml.h"

namespace {

// Opens the log; when the file cannot be opened (clog_fileopen has said why
// on standard error) the lines go to standard error at the same level.
clog_info *open_log(const char *path, const char *level_word) {
  int level = clog_getlevel(level_word);
  clog_info *log = clog_open(path, level, nullptr, 0);
  if (log->log_file == nullptr) {
    clog_setcallback(log, clog_stderr);
    clog_setcallbacklevel(log, level);
    clog(log, CLOG_ERROR, "Could not log to file, logging to stderr!");
  }
  return log;
}

// Loads the configuration document; null (logged) when it cannot be read.
xml_data *load_config(clog_info *log, const char *path) {
  clog(log, CLOG_DEBUG, "XML: Starting XML config file parsing");
  clog(log, CLOG_DEBUG, "XML: Creating XML DOM Variable");
  xml_data *doc = cxml_root_new(log);
  if (doc == nullptr) return nullptr;
  clog(log, CLOG_DEBUG, "XML: XML DOM Variable Created");
  clog(log, CLOG_DEBUG, "XML: Loading the XML Config file %.80s", path);
  if (cxml_read_file(log, doc, path) == 0) {
    cxml_root_free(log, doc);
    return nullptr;
  }
  return doc;
}

void free_path(void *path) { free(path); }

// Pipe mode: stores standard input and queues its path. save_input ends the
// process itself when nothing could be stored.
void pipe_intake(clog_info *log, const run_config *config, linkedlist *message_list) {
  clog(log, CLOG_MARK, "Parser is in PIPE mode, waiting for input");
  cfile *file = save_input(log, config->mail_template->buffer);
  char *path = strdup(file->path);
  if (path == nullptr || linkedlist_add(message_list, path) == 0) {
    // The message is stored and waits there for a re-import; the run must
    // not end as if there had been nothing to deliver.
    clog(log, CLOG_FATAL, "Out of memory, the email stays in %s", file->path);
    (void)cfile_sync_path(file->path);  // now the only copy
    exit(TORVANE_EX_SOFTWARE);
  }
  cfile_close(&file);
  cfile_free(&file);
}

// Hands every stored message to the delivery; the status is that of the
// last one (0 for none).
int deliver_all(clog_info *log, const run_config *config, xml_node *root, CURL *curl,
                linkedlist *message_list) {
  int status = TORVANE_EX_OK;
  linkedlist_iterate(message_list);
  while (void *path = linkedlist_next(message_list))
    status = deliver_message(log, config, root, curl, static_cast<const char *>(path));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "CMDLINE: Usage: %.80s xml_config_file log_level log.txt \n",
            argc > 0 && argv[0] != nullptr ? argv[0] : "torvane");
    return TORVANE_EX_USAGE;
  }

  clog_info *log = open_log(argv[3], argv[2]);
  clog(log, CLOG_MARK, "Torvane v. 2.x build %s Starting", TORVANE_BUILD);
  clog(log, CLOG_DEBUG, "CMDLINE: Command line: %.80s %.80s %.80s", argv[0], argv[1], argv[2]);
  clog(log, CLOG_DEBUG, "CMDLINE: Command line arguments check passed");
  clog(log, CLOG_MARK, "Torvane Starting...");

  xml_data *doc = load_config(log, argv[1]);
  if (doc == nullptr) {
    clog(log, CLOG_FATAL, "XML: XML Config file error, shutting down.");
    clog_close(log);
    return TORVANE_EX_SOFTWARE;
  }

  // A document element other than `configuration` is as unusable as a file
  // that is not XML: config_read has logged its FATAL line, the run ends the
  // same way.
  run_config config{};
  if (config_read(log, doc->root, &config) != 0) {
    config_release(&config);
    cxml_root_free(log, doc);
    clog_close(log);
    return TORVANE_EX_SOFTWARE;
  }
  config.log_level = clog_getlevel(argv[2]);
  linkedlist *pop3_list = pop3_sessions_read(log, doc->root, &config);
  const bool pipe_mode = pop3_list == nullptr;

  linkedlist *message_list = linkedlist_new(0);
  if (message_list == nullptr) {
    clog(log, CLOG_FATAL, "Out of memory, shutting down.");
    exit(TORVANE_EX_SOFTWARE);
  }
  if (pop3_list != nullptr) {
    clog(log, CLOG_MARK, "Parser is in POP3 mode.");
    pop3_collect(log, pop3_list, &config, message_list);
  } else {
    pipe_intake(log, &config, message_list);
  }

#ifdef _WIN32
  // Stored messages were named with the inherited TEMP and TMP; the part
  // files are named without them.
  _putenv("TEMP=");
  _putenv("TMP=");
#endif

  int status = TORVANE_EX_SOFTWARE;
  CURL *curl = nullptr;
  if (http_library_bind(log, &config) == 0) {
    curl = http_library_start(log);
    // Without a transfer handle nothing can be posted; the stored messages
    // stay for a re-import, as when the library is missing.
    if (curl != nullptr) status = deliver_all(log, &config, doc->root, curl, message_list);
  }
  // A pipe run that keeps its message must leave it on disk for good before
  // the mail transfer agent hears the status. (In POP3 mode the copies were
  // made durable before the server was told to delete them.)
  if (pipe_mode) (void)keep_stored(log, message_list);
  linkedlist_del(message_list, free_path);

  http_library_release(curl);
  cxml_root_free(log, doc);
  config_release(&config);
  clog(log, CLOG_MARK, "Shutting Down");
  clog_close(log);
  return status;
}
