// Fuzz target: the configuration reader, as main runs it on a file: expat
// into an element tree (cxml_read_file), then every setting (config_read),
// logged at TRACE into /dev/null so that the log lines with their values
// are made too. The POP3 entries are not read: that
// would resolve the host names of the input.
#include <string>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "support/clog.h"
#include "xml/cxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static torvane_fuzz::scratch_dir dir;
  static clog_info *log = clog_open("/dev/null", CLOG_TRACE, nullptr, 0);
  if (log == nullptr) torvane_fuzz::fuzz_fault("no log");
  const std::string input = dir.file("config.xml");
  torvane_fuzz::write_input(input, data, size);
  xml_data *doc = cxml_root_new(log);
  if (doc == nullptr) torvane_fuzz::fuzz_fault("no document record");
  if (cxml_read_file(log, doc, input.c_str()) == 1) {
    run_config config{};
    (void)config_read(log, doc->root, &config);
    config_release(&config);
  }
  cxml_root_destroy(log, &doc);
  return 0;
}
