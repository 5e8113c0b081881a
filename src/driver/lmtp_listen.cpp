// lmtp_listen - the listening socket the LMTP settings name
#include "driver/driver.h"
#include "driver/lmtp.h"
#include "net/clmtp.h"
#include "support/clog.h"
#include "support/cstring.h"

csocket_fd lmtp_listen(clog_info *log, const run_config *config) {
  const clmtp_listen_at where{config->lmtp->buffer, config->lmtp_mode,
                              config->lmtp_group != nullptr ? config->lmtp_group->buffer : nullptr,
                              config->lmtp_any_address != 0};
  const csocket_fd fd = clmtp_listen(log, where);
  if (fd == static_cast<csocket_fd>(-1)) {
    clog(log, CLOG_FATAL, "LMTP: cannot listen on %s", where.address);
  } else if (where.address[0] != '/' && config->lmtp_any_address != 0) {
    clog(log, CLOG_WARN,
         "LMTP: listening on %s: whoever reaches it can post mail to the parser scripts",
         where.address);
  }
  return fd;
}
