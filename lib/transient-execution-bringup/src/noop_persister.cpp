/*
 * Reports success for a snapshot without reading it, so persisting can't fail a run.
 */
#include <trelvon/transient_execution_bringup/noop_persister.hpp>

namespace trelvon::transient_execution_bringup {

tl::expected<void, vm_driver::CauseError> NoopPersister::persist_snapshot(
    std::span<const std::uint8_t>) {
  return {};
}

}  // namespace trelvon::transient_execution_bringup
