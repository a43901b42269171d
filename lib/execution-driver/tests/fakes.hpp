// Fakes of the VM runtimes cache and of the outcome writer for the execution driver's tests.
#pragma once

#include <trelvon/execution_driver/terminal_outcomes.hpp>
#include <trelvon/execution_driver/vm_runtimes.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::execution_driver::testing {

// One VM driver: ends when told (`finish`) or, once cancelled, with `on_cancel`. A VM driven on
// the waiting thread (`on_waiter`) is cancelled by the wait's interrupt, and the wait returns
// its end instead of giving up.
class FakeVm final : public RunningVm {
 public:
  explicit FakeVm(std::optional<VmEnd> on_cancel = VmEnd{VmEnd::Kind::cancelled, {}},
                  bool on_waiter = false)
      : on_cancel_(std::move(on_cancel)), on_waiter_(on_waiter) {}

  void finish(VmEnd end) {
    std::lock_guard lock(mutex_);
    if (!end_) end_ = std::move(end);
    changed_.notify_all();
  }
  bool was_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  std::optional<VmEnd> evicted(const task_kit::CancellationToken& interrupt) override {
    const task_kit::CancelCallback wake{interrupt, [this] {
                                          if (on_waiter_) {
                                            cancel();
                                            return;
                                          }
                                          std::lock_guard lock(mutex_);
                                          changed_.notify_all();
                                        }};
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return end_.has_value() || (!on_waiter_ && interrupt.is_cancelled()); });
    if (!end_) return std::nullopt;
    if (reported_) return VmEnd{VmEnd::Kind::already_reported, {}};
    reported_ = true;
    return *end_;
  }
  void cancel() override {
    std::optional<VmEnd> end;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      end = on_cancel_;
    }
    if (end) finish(*end);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<VmEnd> end_;
  std::optional<VmEnd> on_cancel_;
  bool reported_ = false;
  bool cancelled_ = false;
  const bool on_waiter_;
};

// A cache whose VMs are made by `make` (one per instance, kept); obtain fails for instances in
// `unrevivable` and throws for those in `throwing`.
class FakeRuntimes final : public VmRuntimes {
 public:
  using Make = std::function<std::shared_ptr<RunningVm>(const ids::InstanceId&)>;
  explicit FakeRuntimes(Make make) : make_(std::move(make)) {}

  std::set<ids::InstanceId> unrevivable;
  std::set<ids::InstanceId> throwing;
  // Instances whose request locks are not taken, for as many obtains as the count says.
  std::map<ids::InstanceId, int> locks_not_taken;
  // Instances whose snapshot this build cannot read, for as many obtains as the count says.
  std::map<ids::InstanceId, int> unreadable;

  tl::expected<ObtainedVm, RevivalError> obtain(const ids::InstanceId& id) override {
    std::unique_lock lock(mutex_);
    ++obtained_;
    changed_.notify_all();
    if (throwing.count(id) != 0) throw std::runtime_error("cache broke");
    if (auto it = locks_not_taken.find(id); it != locks_not_taken.end() && it->second > 0) {
      --it->second;
      return tl::unexpected(RevivalError{"Reconcile(Lock(NotTaken))", true, std::nullopt});
    }
    if (auto it = unreadable.find(id); it != unreadable.end() && it->second > 0) {
      --it->second;
      return tl::unexpected(
          RevivalError{"Inner(Deserialization(NewerFormat(\"snapshot format 3 written by a newer "
                       "build\")))",
                       false, "snapshot format 3 written by a newer build"});
    }
    if (unrevivable.count(id) != 0) {
      return tl::unexpected(RevivalError{"Inner(Load(NotFound { what: \"vm runtime snapshot\" }))",
                                         false, std::nullopt});
    }
    auto& vm = vms_[id];
    if (!vm) vm = make_(id);
    return ObtainedVm{vm, nullptr};
  }

  std::shared_ptr<RunningVm> vm(const ids::InstanceId& id) {
    std::lock_guard lock(mutex_);
    return vms_[id];
  }
  std::size_t obtained() const {
    std::lock_guard lock(mutex_);
    return obtained_;
  }
  bool wait_obtained(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return obtained_ >= n; });
  }

 private:
  Make make_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<ids::InstanceId, std::shared_ptr<RunningVm>> vms_;
  std::size_t obtained_ = 0;
};

class FakeOutcomes final : public TerminalOutcomes {
 public:
  bool fail = false;
  std::vector<std::pair<ids::InstanceId, std::string>> recorded;

  tl::expected<void, OutcomeError> record_step_error(const ids::InstanceId& id,
                                                     std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (fail) {
      return tl::unexpected(
          OutcomeError{OutcomeError::Store{backend_postgres::OutOfRange{"injected"}}});
    }
    recorded.emplace_back(id, std::string(text));
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace trelvon::execution_driver::testing
