/*
 * Ties a cached VM to the drive that runs it: the cache handle moves into one shared pointer, held
 * by both the returned guard and the VM object, so the entry stays held until the last of them is
 * gone. The result of a wait passes through a single mapping function, and the mapped kind decides
 * whether the entry is kept.
 */
#include <trelvon/execution_vm_runtimes/cached_vm_runtimes.hpp>

namespace trelvon::execution_vm_runtimes {
namespace {

using execution_driver::VmEnd;
using state_vm_runtimes::VmRuntimeHandle;

class RunningVm final : public execution_driver::RunningVm {
 public:
  explicit RunningVm(std::shared_ptr<VmRuntimeHandle> handle) : handle_(std::move(handle)) {}

  std::optional<VmEnd> evicted(const task_kit::CancellationToken& interrupt) override {
    auto end = handle_->value()->evicted(interrupt);
    // No end was taken before the interrupt, so nothing is marked and a later call can still
    // collect it.
    if (!end) return std::nullopt;
    VmEnd mapped = vm_end_of(*end);
    if (mapped.kind != VmEnd::Kind::finished) handle_->discard_when_released();
    return mapped;
  }
  void cancel() override { handle_->value()->cancel(); }

 private:
  std::shared_ptr<VmRuntimeHandle> handle_;
};

}  // namespace

VmEnd vm_end_of(const state_vm_runtimes::Evicted& evicted) {
  if (!evicted.stopped) return VmEnd{VmEnd::Kind::already_reported, {}};
  const auto& end = *evicted.stopped;
  // Must come before the switch: NoReadyFramesOrWaitingPromises is a driver error too and would
  // otherwise leave through the default branch as failed.
  if (state_vm_runtimes::ends_instance(end)) return VmEnd{VmEnd::Kind::finished, {}};
  const auto* driver = std::get_if<state_vm_runtimes::DriverEnd::Driver>(&end.kind);
  if (driver != nullptr) {
    switch (driver->error.kind()) {
      case vm_driver::Error::Kind::Step:
        return VmEnd{VmEnd::Kind::step_error, driver->error.cause()};
      case vm_driver::Error::Kind::Cancelled:
        return VmEnd{VmEnd::Kind::cancelled, {}};
      case vm_driver::Error::Kind::Dormant:
        return VmEnd{VmEnd::Kind::dormant, {}, driver->error.wake_at()};
      default:
        break;
    }
  }
  return VmEnd{VmEnd::Kind::failed, end.debug()};
}

execution_driver::ObtainedVm obtained_vm(VmRuntimeHandle handle) {
  auto shared = std::make_shared<VmRuntimeHandle>(std::move(handle));
  // The drive holds the entry through the guard; the VM's handle shares it.
  return execution_driver::ObtainedVm{std::make_shared<RunningVm>(shared), shared};
}

}  // namespace trelvon::execution_vm_runtimes
