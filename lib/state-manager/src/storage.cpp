/*
 * Logs the warning `Maps::release` raises when the key already has an idle instant.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/state_manager/storage.hpp>

namespace trelvon::state_manager::detail {

void warn_release_race() {
  // Built on first use; the language makes this initialization thread-safe.
  static const log::Logger logger{"trelvon_state_manager::storage"};
  logger.warn(
      "detected race at state handle drop; this is probably safe as it anticipated in the "
      "design - but still logged cause it should be rare and notable occurrence");
}

}  // namespace trelvon::state_manager::detail
