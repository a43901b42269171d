// The execution driver's view of the VM runtimes cache.
//
//   auto cache = std::make_shared<VmRuntimesCache>(std::move(made.first));
//   DriveContext context{std::make_shared<CachedVmRuntimes<>>(cache), outcomes};
//
// `obtain` calls the cache's `get` (which revives the instance on first use, on the calling
// thread; it needs `msgpack::min_decode_stack_bytes` of stack) and wraps the handle: the
// `ObtainedVm::guard` holds the cache entry. An error that can tell (`locks_not_taken()`) says
// whether the instance's request locks were merely not taken. `RunningVm::evicted` maps the
// driver's end:
// - the instance's own end (no ready frame or waiting promise, or finished) -> finished;
// - a step error -> step_error, `detail` the driver's rendering of it;
// - cancelled -> cancelled; dormant -> dormant with the earliest wake (the entry is dropped, so
//   the VM's memory goes with it and the next claim revives the instance from its snapshot);
//   a panicked driver thread or any other error -> failed (debug form);
// - the end taken by an earlier caller -> already_reported.
// Any end other than finished marks the entry to be dropped once it is released.
//
// Threads: any; `obtain` and `evicted` block, `cancel` never does.
#pragma once

#include <trelvon/execution_driver/vm_runtimes.hpp>
#include <trelvon/state_vm_runtimes/factory.hpp>

#include <memory>

namespace trelvon::execution_vm_runtimes {

// The execution driver's end of a driver's end.
[[nodiscard]] execution_driver::VmEnd vm_end_of(const state_vm_runtimes::Evicted& evicted);

// The running VM behind a cache handle; the handle is the drive's hold on the entry.
[[nodiscard]] execution_driver::ObtainedVm obtained_vm(state_vm_runtimes::VmRuntimeHandle handle);

// `Cache`: the VM runtimes cache (`state_manager::State` over `SharedSpawned`, whatever its
// factory), whose `get` error has a `debug()` form.
template <typename Cache = state_vm_runtimes::VmRuntimesCache>
class CachedVmRuntimes final : public execution_driver::VmRuntimes {
 public:
  explicit CachedVmRuntimes(std::shared_ptr<const Cache> cache) : cache_(std::move(cache)) {}

  [[nodiscard]] tl::expected<execution_driver::ObtainedVm, execution_driver::RevivalError> obtain(
      const ids::InstanceId& id) override {
    auto got = cache_->get(id);
    if (!got) {
      execution_driver::RevivalError error{got.error().debug(), false, std::nullopt};
      if constexpr (requires { got.error().locks_not_taken(); }) {
        error.locks_not_taken = got.error().locks_not_taken();
      }
      if constexpr (requires { got.error().unreadable_snapshot(); }) {
        error.unreadable_snapshot = got.error().unreadable_snapshot();
      }
      return tl::unexpected(std::move(error));
    }
    return obtained_vm(std::move(*got));
  }

 private:
  std::shared_ptr<const Cache> cache_;
};

}  // namespace trelvon::execution_vm_runtimes
