// NoopPersister: the snapshot persister of a run that keeps nothing.
//
//   inputs.persister = std::make_unique<NoopPersister>();
//
// Keeps nothing, and says so (`keeps_snapshots` false): the driver encodes no snapshot for it.
// A snapshot given anyway is reported stored at once; nothing is copied or kept, nothing fails.
// Stateless; any thread.
#pragma once

#include <trelvon/vm_driver/driver.hpp>

namespace trelvon::transient_execution_bringup {

class NoopPersister final : public vm_driver::SnapshotPersister {
 public:
  [[nodiscard]] bool keeps_snapshots() const override { return false; }
  [[nodiscard]] tl::expected<void, vm_driver::CauseError> persist_snapshot(
      std::span<const std::uint8_t> snapshot) override;
};

}  // namespace trelvon::transient_execution_bringup
