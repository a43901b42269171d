/*
 * Logs before aborting, because a channel that closes without its result leaves a joiner with
 * nothing to return.
 */
#include <trelvon/blocking_future/blocking_future.hpp>

#include <trelvon/log/log.hpp>

#include <cstdlib>

namespace trelvon::blocking_future::detail {

void sender_dropped() {
  static const log::Logger logger{"trelvon_blocking_future"};
  logger.error("JoinHandle polled after the spawned thread sender was dropped");
  std::abort();
}

}  // namespace trelvon::blocking_future::detail
