// metrics_post, metrics_message, metrics_collected, metrics_mailbox_done,
// metrics_write - the run's counters in node_exporter's textfile format
//
// The file is its own store: a run reads the samples the last run wrote
// (only lines of the families below, "name{labels} value"), adds its
// counts to the counters, takes the later of each timestamp, sets the
// gauges anew and writes every family back with its HELP and TYPE lines,
// through a temporary beside it renamed over it. Runs take turns on an
// advisory lock of FILE.lock for the whole read-modify-write, a few
// milliseconds, so that two pipe runs at once both count. One file is what
// the textfile collector wants (it reads every *.prom of its folder; files
// per run would all be read and never go), and the temporary and the lock
// do not end in .prom.

#include "driver/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#ifndef _WIN32
#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>
#else
#include <io.h>
#endif

#include "driver/driver.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

// What this run noted.
struct notes {
  std::mutex lock;
  std::map<std::string, double> counts;      // sample key -> increment
  std::map<std::string, double> timestamps;  // sample key -> time (the later wins)
};

notes &run_notes() {
  static notes n;
  return n;
}

// A label value as the text format writes it.
std::string escaped(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string key(const char *name, const char *label, const std::string &value,
                const char *label2 = nullptr, const std::string &value2 = "") {
  std::string k = std::string(name) + "{" + label + "=\"" + escaped(value) + "\"";
  if (label2 != nullptr) k += std::string(",") + label2 + "=\"" + escaped(value2) + "\"";
  return k + "}";
}

void count(const std::string &sample, double by = 1) {
  notes &n = run_notes();
  std::lock_guard<std::mutex> hold(n.lock);
  n.counts[sample] += by;
}

void stamp(const std::string &sample) {
  notes &n = run_notes();
  std::lock_guard<std::mutex> hold(n.lock);
  n.timestamps[sample] = static_cast<double>(time(nullptr));
}

// The families, in the order they are written, with their type and help.
struct family {
  const char *name;
  const char *type;
  const char *help;
  bool timestamp;  // merged by taking the later value
};
constexpr family kFamilies[] = {
    {"torvane_posts_total", "counter",
     "Posts to each delivery entry by verdict (accepted, refused, failed, skipped).", false},
    {"torvane_messages_total", "counter",
     "Messages by what became of them (delivered, kept in tmp_dir, returned to the mail "
     "transfer agent).",
     false},
    {"torvane_last_success_timestamp_seconds", "gauge",
     "When a message was last delivered (Unix seconds).", true},
    {"torvane_runs_total", "counter", "Runs by mode and exit status.", false},
    {"torvane_last_run_timestamp_seconds", "gauge", "When a run of each mode last ended.", true},
    {"torvane_kept_copies", "gauge", "Kept copies in tmp_dir waiting for another try.", false},
    {"torvane_kept_oldest_age_seconds", "gauge", "Age of the oldest kept copy (0: none).", false},
    {"torvane_mailbox_collected_total", "counter", "Messages fetched from each mailbox.", false},
    {"torvane_mailbox_last_success_timestamp_seconds", "gauge",
     "When each mailbox was last collected whole.", true},
    {"torvane_mailbox_last_error_timestamp_seconds", "gauge",
     "When a collection of each mailbox last failed.", true},
};

const family *family_of(const std::string &sample) {
  const std::string name = sample.substr(0, sample.find('{'));
  for (const family &f : kFamilies)
    if (name == f.name) return &f;
  return nullptr;
}

// The samples of the file as the last run wrote them; lines of other
// families and anything unreadable are left out. Lines are read whole
// whatever their length: a label holds a URL, and a sample cut in two would
// be dropped, its count lost.
std::map<std::string, double> read_samples(const std::string &path) {
  std::map<std::string, double> samples;
  FILE *in = fopen(path.c_str(), "r");
  if (in == nullptr) return samples;
  std::string all;
  char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, in)) > 0;) all.append(chunk, got);
  fclose(in);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string text = all.substr(start, end - start);
    start = end + 1;
    while (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string sample = text.substr(0, space);
    char *value_end = nullptr;
    const double value = strtod(text.c_str() + space + 1, &value_end);
    if (value_end == text.c_str() + space + 1 || *value_end != '\0' || family_of(sample) == nullptr)
      continue;
    samples[sample] = value;
  }
  return samples;
}

// The kept copies in the spool: how many, and the oldest one's time.
void kept_copies(const run_config *config, double *count_out, double *oldest_age) {
  *count_out = 0;
  *oldest_age = 0;
#ifndef _WIN32
  const std::string dir = spool_directory(config->tmp);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t now = time(nullptr);
  while (dirent *e = readdir(d)) {
    if (!spool_name_is(e->d_name, spool_kind::record)) continue;
    struct stat st {};
    if (stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    *count_out += 1;
    const double age = static_cast<double>(now - st.st_mtime);
    if (age > *oldest_age) *oldest_age = age;
  }
  closedir(d);
#else
  (void)config;  // the Windows build counts no kept copies
#endif
}

std::string number(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The new file's text, in a temporary that the collector may read from the
// moment it is renamed over the file: it runs as another user.
int write_text(void *context, cfile **f) {
  const auto *text = static_cast<const std::string *>(context);
#ifndef _WIN32
  if (fchmod((*f)->fd, 0644) != 0) return -1;
#endif
  return cfile_write(f, text->data(), text->size()) < 0 ? -1 : 0;
}

// The advisory lock on FILE.lock for the whole update; -1 when none.
int take_lock(const std::string &path) {
#ifndef _WIN32
  const int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  return fd;
#else
  (void)path;
  return -2;  // no lock: runs on Windows do not overlap in practice
#endif
}

void drop_lock(int fd) {
#ifndef _WIN32
  if (fd >= 0) close(fd);
#else
  (void)fd;
#endif
}

}  // namespace

void metrics_post(const char *url, const char *verdict) {
  if (url == nullptr || verdict == nullptr) return;
  const clog_url_shown shown = clog_url_parts(url);
  const std::string entry = std::string(url, static_cast<size_t>(shown.prefix)) + shown.rest;
  const char *end = strpbrk(verdict, " (");
  const std::string word = end != nullptr ? std::string(verdict, end) : std::string(verdict);
  count(key("torvane_posts_total", "entry", entry, "result", word));
  if (word == "accepted") stamp("torvane_last_success_timestamp_seconds");
}

void metrics_message(metrics_result result) {
  const char *word = result == metrics_result::delivered ? "delivered"
                     : result == metrics_result::kept    ? "kept"
                                                         : "returned";
  count(key("torvane_messages_total", "result", word));
}

void metrics_collected(const std::string &mailbox, uint32_t how_many) {
  count(key("torvane_mailbox_collected_total", "mailbox", mailbox), how_many);
}

void metrics_mailbox_done(const std::string &mailbox, bool good) {
  count(key("torvane_mailbox_collected_total", "mailbox", mailbox), 0);
  stamp(key(good ? "torvane_mailbox_last_success_timestamp_seconds"
                 : "torvane_mailbox_last_error_timestamp_seconds",
            "mailbox", mailbox));
}

int metrics_write(clog_info *log, const run_config *config, const char *mode, int status) {
  if (config == nullptr || config->metrics_file == nullptr) return 0;
  const std::string path = config->metrics_file->buffer;
  count(key("torvane_runs_total", "mode", mode, "status", std::to_string(status)));
  stamp(key("torvane_last_run_timestamp_seconds", "mode", mode));
  const int lock = take_lock(path);
  if (lock == -1) {
    clog(log, CLOG_ERROR, "METRICS: cannot lock %s.lock: %s", path.c_str(), strerror(errno));
    return -1;
  }
  std::map<std::string, double> samples = read_samples(path);
  {
    notes &n = run_notes();
    std::lock_guard<std::mutex> hold(n.lock);
    for (const auto &[sample, by] : n.counts) samples[sample] += by;
    for (const auto &[sample, when] : n.timestamps)
      if (samples.count(sample) == 0 || samples[sample] < when) samples[sample] = when;
    n.counts.clear();
    n.timestamps.clear();
  }
  double kept = 0, oldest = 0;
  kept_copies(config, &kept, &oldest);
  samples["torvane_kept_copies"] = kept;
  samples["torvane_kept_oldest_age_seconds"] = oldest;

  std::string text;
  for (const family &f : kFamilies) {
    std::string lines;
    for (const auto &[sample, value] : samples) {
      const std::string name = sample.substr(0, sample.find('{'));
      if (name == f.name) lines += sample + " " + number(value) + "\n";
    }
    if (lines.empty()) continue;
    text += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
            "\n" + lines;
  }
  const std::string name_template = path + ".new-XXXXXX";
  const cfile_replacement replacement{
      path.c_str(), name_template.c_str(), false, write_text, nullptr, &text};
  const int result = cfile_replace(&replacement);
  const int error = errno;
  drop_lock(lock);
  if (result != 0) {
    clog(log, CLOG_ERROR, "METRICS: cannot write %s: %s", path.c_str(), strerror(error));
    return -1;
  }
  clog(log, CLOG_DEBUG, "METRICS: %s written", path.c_str());
  return 0;
}
