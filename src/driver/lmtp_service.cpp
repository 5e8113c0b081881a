// lmtp_service_start, lmtp_service_destroy - the pool of LMTP workers
//
// Every worker waits on the one listening socket and serves one connection
// at a time, so the number of sessions at once (and the memory they hold:
// one receive buffer and one message's parse each) is bounded by
// lmtp_sessions; a connection beyond them waits in the socket's backlog.
// Each worker has an HTTP poster of its own (a transfer handle per parser
// URL), kept for all its messages, so its connections to the parser URLs
// stay open between posts.
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver/http_poster.h"
#include "driver/lmtp.h"
#include "net/clmtp.h"
#include "support/clog.h"
#include "support/cstring.h"

struct lmtp_service {
  clog_info *log;
  const run_config *config;
  xml_node *root;
  csocket_fd listener;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
};

namespace {

constexpr int kAcceptWait = 1000;  // ms between looks at the end request

void work(lmtp_service *service) {
  http_poster_owner poster(http_poster_more(service->log));
  if (poster == nullptr)
    clog(service->log, CLOG_ERROR, "cURL: an LMTP worker has no HTTP poster: its messages get 451");
  while (!service->stop.load() && !run_end_asked()) {
    const csocket_fd fd = clmtp_accept(service->log, service->listener, kAcceptWait);
    if (fd == static_cast<csocket_fd>(-1)) continue;
    lmtp_session_run(service->log, service->config, service->root, poster.get(), fd,
                     &service->stop);
  }
}

}  // namespace

lmtp_service *lmtp_service_start(clog_info *log, const run_config *config, xml_node *root,
                                 csocket_fd listener) {
  auto *service = new lmtp_service{log, config, root, listener, {}, {}};
  for (int i = 0; i < config->lmtp_sessions; ++i) {
    try {
      service->workers.emplace_back(work, service);
    } catch (const std::system_error &) {
      clog(log, CLOG_ERROR, "LMTP: could start only %d of %d workers", i, config->lmtp_sessions);
      break;
    }
  }
  if (service->workers.empty()) {
    delete service;
    return nullptr;
  }
  clog(log, CLOG_MARK, "LMTP: listening on %s, %zu sessions at once", config->lmtp->buffer,
       service->workers.size());
  return service;
}

void lmtp_service_destroy(lmtp_service **p) {
  if (p == nullptr || *p == nullptr) return;
  lmtp_service *service = *p;
  service->stop = true;
  for (std::thread &worker : service->workers) worker.join();
  delete service;
  *p = nullptr;
}
