// Hook compositions and the logging hooks of the driver loop (driver.hpp declares `Hooks`).
//
//   auto hooks = std::make_unique<HookPair>(std::make_unique<Tracing>(),
//                                           std::make_unique<OptionalHooks>(observability));
//
// `HookPair` calls its first element's operation, then its second's, with the same inputs.
// `OptionalHooks` calls through when it holds hooks and does nothing when empty.
// `Tracing` logs (target `trelvon_vm_driver_hooks_tracing`): DEBUG "vm driver started"; DEBUG
// "vm snapshot persisted" (field `size_in_bytes`); at the stop DEBUG "vm driver exhausted: no
// ready frames or waiting promises", DEBUG "vm driver finished: outcome recorded", DEBUG "vm
// driver cancelled", WARN "vm driver stopped: its instance was fenced" (an effect handler that
// found its instance fenced before recording a call: `Record(Fenced)` in the cause), for a drive
// ended because the settlement pollers are gone (they end only with the node, as on a lost
// database: `PollerGone` in the cause) WARN "vm drivers ending: the settlement pollers are gone;
// each further one at DEBUG" once per process and DEBUG "vm driver ended: the settlement pollers
// are gone" after it, for a drive ended because the dispatch queue is closed (it closes only
// when the node stops: `PoolQueue(Closed)` in the cause) INFO "vm drivers ending: the dispatch
// queue is closed, the node is stopping; each further one at DEBUG" once per process and DEBUG
// "vm driver ended: the dispatch queue is closed" after it, or ERROR "vm driver failed" (field
// `error`, the driver error's debug form).
// Effects and settlements are not logged here.
//
// Threads: called on the driver's thread only.
#pragma once

#include <trelvon/vm_driver/driver.hpp>

#include <memory>
#include <utility>

namespace trelvon::vm_driver {

class HookPair final : public Hooks {
 public:
  HookPair(std::unique_ptr<Hooks> first, std::unique_ptr<Hooks> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void vm_started() override;
  void effect_emitted(EffectNumber number, const Effect& effect) override;
  void promise_settled(PromiseStateId id,
                       const tl::expected<ReadyValue, ReadyException>& result) override;
  void snapshot_persisted(std::uint64_t size_in_bytes) override;
  void vm_stopped(const Error& error) override;

 private:
  std::unique_ptr<Hooks> first_;
  std::unique_ptr<Hooks> second_;
};

class OptionalHooks final : public Hooks {
 public:
  explicit OptionalHooks(std::unique_ptr<Hooks> hooks = nullptr) : hooks_(std::move(hooks)) {}
  void vm_started() override;
  void effect_emitted(EffectNumber number, const Effect& effect) override;
  void promise_settled(PromiseStateId id,
                       const tl::expected<ReadyValue, ReadyException>& result) override;
  void snapshot_persisted(std::uint64_t size_in_bytes) override;
  void vm_stopped(const Error& error) override;

 private:
  std::unique_ptr<Hooks> hooks_;
};

class Tracing final : public Hooks {
 public:
  void vm_started() override;
  void effect_emitted(EffectNumber, const Effect&) override {}
  void promise_settled(PromiseStateId, const tl::expected<ReadyValue, ReadyException>&) override {}
  void snapshot_persisted(std::uint64_t size_in_bytes) override;
  void vm_stopped(const Error& error) override;
};

}  // namespace trelvon::vm_driver
