// The observability hooks of a driver run: one event per moment, numbered within the run, handed
// to the node's emitter.
//
//   auto hooks = std::make_unique<ObservabilityHooks>(vm_id, emitter, policy);
//   // events: vm_started (0), effect_emitted (1), ..., vm_stopped (n)
//
// Every event is a `VmDriverPayload` {vm_id, run_sequence, observation}; the run sequence starts
// at 0 for every new hooks object (one per driver run) and is taken with an atomic add, in the
// order the driver calls the hooks. `snapshot_persisted` emits (and takes a number) only when
// the policy's `record_snapshot_persisted` is set. Effects are reduced to an `EffectSummary` by
// `FullSetEffectSummarizer` (arguments left out, a returned value previewed); a stop carries a
// `StopReason` whose `error` is the debug rendering of the collaborator's error (not of the driver
// error). `vm_started` names the workflow the run executes, when the hooks were given it.
//
// `ObservabilityEmitter` is what the hooks need of the node's emitter: `emit` never blocks and
// never fails (events that do not fit are dropped by the emitter). Threads: the hooks run on the
// driver's thread; the emitter is shared by every driver of the node.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace trelvon::vm_driver {

struct SummaryComplete {
  // The returned value as Python shows it, cut after 1024 bytes (then ending in "…"); empty when
  // not known.
  std::string result_preview = {};
  friend bool operator==(const SummaryComplete&, const SummaryComplete&) = default;
};
struct SummaryUnhandledException {
  std::string exception_type;
  // The exception's details when they are a string (its message), else empty.
  std::string exception_message = {};
  friend bool operator==(const SummaryUnhandledException&,
                         const SummaryUnhandledException&) = default;
};
struct SummaryActionCall {
  std::uint64_t promise_state_id = 0;
  std::string action_name;
  std::optional<std::string> module_name;
  friend bool operator==(const SummaryActionCall&, const SummaryActionCall&) = default;
};
struct SummarySleep {
  std::uint64_t promise_state_id = 0;
  std::uint64_t duration_secs = 0;
  std::uint32_t duration_nanos = 0;
  bool skip_allowed = false;
  friend bool operator==(const SummarySleep&, const SummarySleep&) = default;
};
using EffectSummary =
    std::variant<SummaryComplete, SummaryUnhandledException, SummaryActionCall, SummarySleep>;

struct FullSetEffectSummarizer {
  static EffectSummary summarize_effect(const Effect& effect);
};

struct SettlementResolved {
  friend bool operator==(const SettlementResolved&, const SettlementResolved&) = default;
};
struct SettlementRejected {
  std::string exception_type;
  // The exception's details when they are a string (its message), else empty.
  std::string exception_message = {};
  friend bool operator==(const SettlementRejected&, const SettlementRejected&) = default;
};
using Settlement = std::variant<SettlementResolved, SettlementRejected>;

struct StopReason {
  Error::Kind kind;
  std::optional<std::string> error;  // the five failure kinds only
  // "step", "no_ready_frames_or_waiting_promises", ..., "cancelled", "finished"
  std::string name() const;
  friend bool operator==(const StopReason&, const StopReason&) = default;
};

struct ObservedVmStarted {
  // The workflow's registered name and version; empty when not known.
  std::string workflow_name = {};
  std::string workflow_version = {};
  friend bool operator==(const ObservedVmStarted&, const ObservedVmStarted&) = default;
};
struct ObservedEffectEmitted {
  std::uint64_t effect_number = 0;
  EffectSummary effect;
  friend bool operator==(const ObservedEffectEmitted&, const ObservedEffectEmitted&) = default;
};
struct ObservedPromiseSettled {
  std::uint64_t promise_state_id = 0;
  Settlement settlement;
  friend bool operator==(const ObservedPromiseSettled&, const ObservedPromiseSettled&) = default;
};
struct ObservedSnapshotPersisted {
  std::uint64_t size_in_bytes = 0;
  friend bool operator==(const ObservedSnapshotPersisted&,
                         const ObservedSnapshotPersisted&) = default;
};
struct ObservedVmStopped {
  StopReason reason;
  friend bool operator==(const ObservedVmStopped&, const ObservedVmStopped&) = default;
};
using Observation = std::variant<ObservedVmStarted, ObservedEffectEmitted, ObservedPromiseSettled,
                                 ObservedSnapshotPersisted, ObservedVmStopped>;

struct VmDriverPayload {
  ids::InstanceId vm_id;
  std::uint64_t run_sequence = 0;
  Observation observation;
  friend bool operator==(const VmDriverPayload&, const VmDriverPayload&) = default;
};

class ObservabilityEmitter {
 public:
  virtual ~ObservabilityEmitter() = default;
  virtual void emit(VmDriverPayload payload) = 0;
};

struct VmDriverHooksPolicy {
  bool record_snapshot_persisted = false;
};

// The workflow a run executes, as it was registered. Each text is cut to 1024 bytes.
struct WorkflowLabel {
  std::string name;
  std::string version;
};

class ObservabilityHooks final : public Hooks {
 public:
  ObservabilityHooks(ids::InstanceId vm_id, std::shared_ptr<ObservabilityEmitter> emitter,
                     VmDriverHooksPolicy policy, WorkflowLabel workflow = {})
      : vm_id_(vm_id),
        emitter_(std::move(emitter)),
        policy_(policy),
        workflow_(std::move(workflow)) {}

  void vm_started() override;
  void effect_emitted(EffectNumber number, const Effect& effect) override;
  void promise_settled(PromiseStateId id,
                       const tl::expected<ReadyValue, ReadyException>& result) override;
  void snapshot_persisted(std::uint64_t size_in_bytes) override;
  void vm_stopped(const Error& error) override;

 private:
  void emit(Observation observation);

  ids::InstanceId vm_id_;
  std::shared_ptr<ObservabilityEmitter> emitter_;
  std::atomic<std::uint64_t> run_sequence_{0};
  VmDriverHooksPolicy policy_;
  WorkflowLabel workflow_;
};

}  // namespace trelvon::vm_driver
