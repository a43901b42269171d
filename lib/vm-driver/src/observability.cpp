#include <trelvon/vm_driver/observability.hpp>

namespace trelvon::vm_driver {

EffectSummary FullSetEffectSummarizer::summarize_effect(const Effect& effect) {
  if (const auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect)) {
    if (const auto* u = std::get_if<vm_interpreter_coreset::UnhandledException>(core)) {
      return SummaryUnhandledException{u->exception.type_id};
    }
    return SummaryComplete{};
  }
  const auto& ext = std::get<vm_interpreter_extcallset::Effect>(effect);
  if (const auto* a = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(&ext)) {
    return SummaryActionCall{a->promise_state_id.value, a->action_ref.action_name,
                             a->action_ref.module_name};
  }
  const auto& s = std::get<vm_interpreter_extcallset::SleepEffect>(ext);
  return SummarySleep{s.promise_state_id.value, s.duration.secs(), s.duration.subsec_nanos(),
                      s.skip_allowed};
}

std::string StopReason::name() const {
  switch (kind) {
    case Error::Kind::Step:
      return "step";
    case Error::Kind::NoReadyFramesOrWaitingPromises:
      return "no_ready_frames_or_waiting_promises";
    case Error::Kind::SnapshotSerialization:
      return "snapshot_serialization";
    case Error::Kind::SnapshotPersistence:
      return "snapshot_persistence";
    case Error::Kind::EffectHandling:
      return "effect_handling";
    case Error::Kind::GettingPromiseSettlements:
      return "getting_promise_settlements";
    case Error::Kind::Cancelled:
      return "cancelled";
    case Error::Kind::Finished:
      return "finished";
  }
  return "unknown";
}

void ObservabilityHooks::emit(Observation observation) {
  const std::uint64_t n = run_sequence_.fetch_add(1, std::memory_order_relaxed);
  emitter_->emit(VmDriverPayload{vm_id_, n, std::move(observation)});
}

void ObservabilityHooks::vm_started() {
  emit(ObservedVmStarted{});
}

void ObservabilityHooks::effect_emitted(EffectNumber number, const Effect& effect) {
  emit(ObservedEffectEmitted{number.value, FullSetEffectSummarizer::summarize_effect(effect)});
}

void ObservabilityHooks::promise_settled(PromiseStateId id,
                                         const tl::expected<ReadyValue, ReadyException>& result) {
  Settlement settlement = SettlementResolved{};
  if (!result) settlement = SettlementRejected{result.error().type_id};
  emit(ObservedPromiseSettled{id.value, std::move(settlement)});
}

void ObservabilityHooks::snapshot_persisted(std::uint64_t size_in_bytes) {
  if (!policy_.record_snapshot_persisted) return;
  emit(ObservedSnapshotPersisted{size_in_bytes});
}

void ObservabilityHooks::vm_stopped(const Error& error) {
  StopReason reason{error.kind(), std::nullopt};
  if (error.has_cause()) reason.error = error.cause();
  emit(ObservedVmStopped{std::move(reason)});
}

}  // namespace trelvon::vm_driver
