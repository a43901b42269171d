#include <trelvon/log/log.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_driver/driver.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
#include <utility>

namespace trelvon::vm_driver {

namespace {

const log::Logger logger{"trelvon_vm_driver"};

bool is_outcome(const Effect& effect) {
  return std::holds_alternative<vm_interpreter_coreset::Effect>(effect);
}

// An outcome no client could read (its reply over the message limit, or nested deeper than a
// client decodes) becomes the unhandled "ResourceLimitError" that says so, before anything sees
// it: the effect's event, its handler and what is stored all carry the one outcome.
void refuse_unreadable(Effect& effect) {
  auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect);
  if (core == nullptr) return;
  std::optional<ReadyException> refused;
  if (const auto* done = std::get_if<vm_interpreter_coreset::Complete>(core)) {
    refused = vm_value_python_convert_proto::unreceivable_outcome(done->value);
  } else {
    refused = vm_value_python_convert_proto::unreceivable_outcome(
        std::get<vm_interpreter_coreset::UnhandledException>(*core).exception);
  }
  if (!refused) return;
  logger.info("workflow outcome no client could read; the run ends with its error",
              {{"error", refused->details.as_string()}});
  *core = vm_interpreter_coreset::UnhandledException{std::move(*refused)};
}

// Past this size of the values an effect carries, its debug event names the effect and the
// size instead of writing the values out: a rendering costs a value's expanded size, which
// sharing makes many times what the run holds (`v = [v, v]` 25 times: 25 payloads, 2^25
// leaves, gigabytes of text).
constexpr std::uint64_t rendered_effect_bytes = 64 << 10;

// The effect as its debug event shows it.
std::string rendered(const Effect& effect) {
  std::uint64_t held = 0;
  std::string_view kind;
  if (const auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect)) {
    if (const auto* done = std::get_if<vm_interpreter_coreset::Complete>(core)) {
      kind = "Complete";
      held = done->value.held_bytes();
    } else {
      kind = "UnhandledException";
      held = std::get<vm_interpreter_coreset::UnhandledException>(*core)
                 .exception.details.held_bytes();
    }
  } else if (const auto* call = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(
                 &std::get<vm_interpreter_extcallset::Effect>(effect))) {
    kind = "ActionCall";
    for (const auto& arg : call->args) held += arg.held_bytes();
  }
  if (held <= rendered_effect_bytes) return vm_interpreter_fullset::debug(effect);
  return std::string(kind) + " (values of " + std::to_string(held) + " bytes, not written out)";
}

}  // namespace

std::string kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Step:
      return "Step";
    case Error::Kind::NoReadyFramesOrWaitingPromises:
      return "NoReadyFramesOrWaitingPromises";
    case Error::Kind::SnapshotSerialization:
      return "SnapshotSerialization";
    case Error::Kind::SnapshotPersistence:
      return "SnapshotPersistence";
    case Error::Kind::EffectHandling:
      return "EffectHandling";
    case Error::Kind::GettingPromiseSettlements:
      return "GettingPromiseSettlements";
    case Error::Kind::Cancelled:
      return "Cancelled";
    case Error::Kind::Finished:
      return "Finished";
    case Error::Kind::Dormant:
      return "Dormant";
  }
  return "Unknown";
}

bool Error::has_cause() const {
  return kind_ != Kind::NoReadyFramesOrWaitingPromises && kind_ != Kind::Cancelled &&
         kind_ != Kind::Finished && kind_ != Kind::Dormant;
}

std::string Error::debug() const {
  if (!has_cause()) return kind_name(kind_);
  return kind_name(kind_) + "(" + cause_ + ")";
}

namespace {

// The loop's inputs and working state, released in the order the stop requires.
class Loop {
 public:
  explicit Loop(Inputs in)
      : token_(std::move(in.token)),
        runtime_(std::move(in.runtime)),
        codec_(in.codec),
        persister_(std::move(in.persister)),
        handler_(std::move(in.effect_handler)),
        settler_(std::move(in.settler)),
        hooks_(std::move(in.hooks)),
        settings_(in.settings) {
    runtime_->set_limits(settings_.limits);
    keeps_snapshots_ = persister_->keeps_snapshots();
  }

  Error run() {
    hooks_->vm_started();
    Error end = loop();
    token_.reset();
    pending_settlements_.clear();
    runtime_.reset();
    pending_acks_.clear();
    snapshot_buffer_ = {};
    persister_.reset();
    handler_.reset();
    settler_.reset();
    hooks_->vm_stopped(end);
    return end;
  }

 private:
  using Kind = Error::Kind;

  Error loop() {
    for (;;) {
      // 1. Cancellation.
      if (token_->is_cancelled()) return Error::of(Kind::Cancelled);

      // 2. Settlements, oldest first.
      while (!pending_settlements_.empty()) {
        PromiseSettlement s = std::move(pending_settlements_.front());
        pending_settlements_.pop_front();
        apply(s);
        pending_acks_.push_back(std::move(s.ack));
        note_unstored();
      }

      // 3. Step until the VM yields, collecting the effects it emits on the way. Settlements
      // just applied are not stored before the step: the snapshot taken once it yields holds
      // them and the effects they led to, so a result and the next call cost one snapshot.
      // Until it is stored nothing is acknowledged, and a revival from the snapshot before
      // receives them again and emits those effects again with their numbers, which the handler
      // takes as replays.
      vm_runtime::RunControl control{
          [this] { return token_->is_cancelled(); },
          settings_.cancellation_check_interval,
          settings_.instruction_budget,
      };
      bool idle = false;
      std::vector<EmittedEffect> effects;
      for (;;) {
        auto outcome = step(control);
        if (!outcome) return outcome.error();
        if (auto* emitted = std::get_if<EmittedEffect>(&*outcome)) {
          const bool last = is_outcome(emitted->effect);
          emitted_(*emitted);
          effects.push_back(std::move(*emitted));
          if (last || effects.size() >= std::max<std::size_t>(settings_.effect_batch_max, 1)) {
            break;
          }
          continue;
        }
        idle = !std::holds_alternative<vm_runtime::Interrupted>(*outcome);
        break;
      }
      if (!effects.empty()) {
        if (auto handled = handle(std::move(effects)); !handled) {
          // A handler that fails once the run is cancelled failed because of the cancellation
          // (its peer is gone): the end is the cancellation.
          if (token_->is_cancelled()) return Error::of(Kind::Cancelled);
          return handled.error();
        }
        // A rejection the handler asked for may have readied a frame: step again before
        // waiting (a VM with nothing ready yields at once).
        idle = false;
      }

      // 4 and 5. Snapshot, then acknowledgements. None once the outcome is recorded: a workflow
      // with an outcome is never revived, so its state after the outcome is never read, and the
      // settlements that led there are released at once.
      if (outcome_handled_ || !keeps_snapshots_) {
        release_acks();
      } else if (unstored_items_ > 0 && snapshot_due()) {
        if (auto stored = persist(); !stored) return stored.error();
      }

      if (outcome_handled_) {
        if (runtime_->state().waiting_promise_ids().empty()) {
          return Error::of(Kind::NoReadyFramesOrWaitingPromises);
        }
        return Error::of(Kind::Finished);
      }
      if (!idle) continue;

      // 6. Idle: wait for settlements, no longer than the unstored work may wait.
      const auto waiting = runtime_->state().waiting_promise_ids();
      if (waiting.empty()) {
        if (auto stored = store_unstored(); !stored) return stored.error();
        return Error::of(Kind::NoReadyFramesOrWaitingPromises);
      }
      if (token_->is_cancelled()) return Error::of(Kind::Cancelled);
      const task_kit::Deadline deadline =
          unstored_items_ > 0 ? store_by_ : task_kit::Deadline::never();
      auto got = settler_->get_promise_settlements(waiting, *token_, deadline);
      if (!got) {
        if (std::holds_alternative<SettlerCancelled>(got.error())) {
          return Error::of(Kind::Cancelled);
        }
        // Everything before this wait is handled; once what is unstored is stored and
        // acknowledged, the instance can be revived from its snapshot when a sleep is due.
        if (const auto* dormant = std::get_if<SettlerDormant>(&got.error())) {
          if (auto stored = store_unstored(); !stored) return stored.error();
          if (outcome_handled_) return Error::of(Kind::Finished);
          return Error::dormant(dormant->wake_at);
        }
        return Error::of(Kind::GettingPromiseSettlements, std::get<CauseError>(got.error()).debug);
      }
      if (got->empty()) {
        // The wait reached the deadline of the unstored work.
        if (auto stored = store_unstored(); !stored) return stored.error();
        continue;
      }
      for (auto& s : *got) pending_settlements_.push_back(std::move(s));
    }
  }

  // One more effect handled or settlement applied since the last snapshot; the first one starts
  // the time the unstored work may wait (as long as the last snapshot took to store).
  void note_unstored() {
    if (!keeps_snapshots_) return;
    if (unstored_items_++ > 0) return;
    const task_kit::Duration wait =
        std::clamp(last_store_took_, settings_.snapshot_delay_bounds.least,
                   settings_.snapshot_delay_bounds.most);
    store_by_ = task_kit::Deadline::after(wait);
  }

  bool snapshot_due() const {
    const std::uint64_t per_item = settings_.snapshot_bytes_per_item;
    const bool grown = per_item == 0 || unstored_items_ >= last_snapshot_size_ / per_item;
    return grown || store_by_.passed();
  }

  // Stores what is unstored, if anything, and acknowledges its settlements.
  tl::expected<void, Error> store_unstored() {
    if (unstored_items_ == 0 || outcome_handled_ || !keeps_snapshots_) {
      release_acks();
      return {};
    }
    return persist();
  }

  void release_acks() {
    for (auto& ack : pending_acks_) {
      if (ack) ack->acknowledge();
    }
    pending_acks_.clear();
    unstored_items_ = 0;
  }

  // Runs the VM. What escapes a step (memory exhausted while building a value) is the run's own
  // failure, as a step error is: the instance ends with it instead of being revived into it. An
  // outcome no client could read is refused here, before its event.
  tl::expected<vm_runtime::Runtime::RunOutcome, Error> step(const vm_runtime::RunControl& control) {
    try {
      auto outcome = runtime_->run(control);
      if (!outcome)
        return tl::unexpected(Error::of(Kind::Step, vm_runtime::debug(outcome.error())));
      if (auto* emitted = std::get_if<EmittedEffect>(&*outcome)) refuse_unreadable(emitted->effect);
      return std::move(*outcome);
    } catch (const std::exception& e) {
      return tl::unexpected(Error::of(Kind::Step, std::string("Panic(") + e.what() + ")"));
    }
  }

  // The debug events' fields are rendered only when the events are written: a settlement or an
  // effect per step would otherwise format its whole value for nothing.
  void apply(const PromiseSettlement& s) {
    hooks_->promise_settled(s.promise_state_id, s.result);
    const bool traced = logger.enabled(log::Level::debug);
    if (s.result) {
      if (traced) {
        logger.debug("promise resolution", {{"promise_state_id", s.promise_state_id.debug()},
                                            {"value", s.result->debug()}});
      }
      if (auto r = runtime_->resolve_promise(s.promise_state_id, s.result->clone()); !r) {
        logger.debug("stale promise resolution ignored",
                     {{"promise_state_id", s.promise_state_id.debug()},
                      {"error", vm_runtime_core::debug(r.error())}});
      }
      return;
    }
    if (traced) {
      logger.debug("promise rejection", {{"promise_state_id", s.promise_state_id.debug()},
                                         {"exception", s.result.error().debug()}});
    }
    ReadyException exception{s.result.error().type_id, s.result.error().details.clone()};
    if (auto r = runtime_->reject_promise(s.promise_state_id, std::move(exception)); !r) {
      logger.debug("stale promise rejection ignored",
                   {{"promise_state_id", s.promise_state_id.debug()},
                    {"error", vm_runtime_core::debug(r.error())}});
    }
  }

  // Encodes and stores the state, then acknowledges the settlements it holds.
  tl::expected<void, Error> persist() {
    const auto started = std::chrono::steady_clock::now();
    // The snapshot stores what the run can still reach, not the promises it is done with.
    runtime_->release_unreachable();
    // The snapshot holds what the state holds, each payload once however many places share it:
    // a state that settlements took over the bound since it was last measured ends its run at the
    // bound instead of being written.
    const std::uint64_t limit = runtime_->limits().max_state_bytes;
    if (const std::uint64_t stored = vm_runtime_core::state_bytes(runtime_->state(), limit);
        stored > limit) {
      return end_unstorable(
          vm_runtime_core::BoundError{vm_runtime_core::Bound::StateBytes, stored, limit}.message());
    }
    snapshot_buffer_.clear();
    tl::expected<void, CauseError> stored;
    try {
      if (auto enc = vm_codec_msgpack::encode_snapshot(codec_, snapshot_buffer_, runtime_->state());
          !enc) {
        return tl::unexpected(Error::of(Kind::SnapshotSerialization, enc.error().debug()));
      }
      stored = persister_->persist_snapshot(snapshot_buffer_);
    } catch (const std::bad_alloc& e) {
      // The state is within its bound, and its stored form is what the run's own values write.
      snapshot_buffer_ = {};
      return tl::unexpected(Error::of(Kind::Step, std::string("Panic(") + e.what() + ")"));
    }
    const std::uint64_t size = snapshot_buffer_.size();
    snapshot_buffer_.clear();
    if (!stored && !stored.error().ends_run.empty()) return end_unstorable(stored.error().ends_run);
    if (!stored) return tl::unexpected(Error::of(Kind::SnapshotPersistence, stored.error().debug));
    last_snapshot_size_ = size;
    last_store_took_ = std::chrono::steady_clock::now() - started;
    hooks_->snapshot_persisted(size);
    release_acks();
    return {};
  }

  // Ends the run with the unhandled "ResourceLimitError" `message` as its outcome, numbered as the
  // VM's next effect: nothing more runs, and the outcome is handled as the VM's own.
  tl::expected<void, Error> end_unstorable(const std::string& message) {
    auto& state = runtime_->state();
    while (!state.ready.empty()) state.ready.pop_front();
    ReadyException exception{std::string(vm_runtime_core::bound_exception_type),
                             ReadyValue::from_string(message)};
    EmittedEffect emitted{vm_interpreter_fullset::Effect{vm_interpreter_coreset::Effect{
                              vm_interpreter_coreset::UnhandledException{std::move(exception)}}},
                          EffectNumber{state.effect_counter}};
    state.effect_counter += 1;
    emitted_(emitted);
    std::vector<EmittedEffect> effects;
    effects.push_back(std::move(emitted));
    if (auto handled = handle(std::move(effects)); !handled) return handled;
    release_acks();
    return {};
  }

  // An effect the VM emitted, before it is handled.
  void emitted_(const EmittedEffect& emitted) {
    if (logger.enabled(log::Level::debug)) {
      logger.debug("effect", {{"emitted_effect.effect", rendered(emitted.effect)},
                              {"emitted_effect.number", emitted.number.value}});
    }
    hooks_->effect_emitted(emitted.number, emitted.effect);
  }

  // Hands the collected effects to the handler, then applies the rejections it asked for.
  tl::expected<void, Error> handle(std::vector<EmittedEffect> effects) {
    const std::size_t count = effects.size();
    const bool outcome = is_outcome(effects.back().effect);
    // Memory exhausted while the run's effects are encoded (its outcome, its calls' arguments) is
    // the run's own failure, as it is in a step.
    std::vector<EffectResult> results;
    try {
      results = handler_->handle_effects(std::move(effects));
    } catch (const std::bad_alloc& e) {
      return tl::unexpected(Error::of(Kind::Step, std::string("Panic(") + e.what() + ")"));
    }
    for (auto& handled : results) {
      if (!handled) return tl::unexpected(Error::of(Kind::EffectHandling, handled.error().debug));
      note_unstored();
      if (!handled->reject) continue;
      auto& rj = *handled->reject;
      // The call's event is out already: its failure is shown as any settlement is.
      hooks_->promise_settled(rj.promise_state_id,
                              tl::expected<ReadyValue, ReadyException>(tl::unexpect, rj.exception));
      if (logger.enabled(log::Level::debug)) {
        logger.debug("promise rejection", {{"promise_state_id", rj.promise_state_id.debug()},
                                           {"exception", rj.exception.debug()}});
      }
      if (auto r = runtime_->reject_promise(rj.promise_state_id, std::move(rj.exception)); !r) {
        logger.debug("stale promise rejection ignored",
                     {{"promise_state_id", rj.promise_state_id.debug()},
                      {"error", vm_runtime_core::debug(r.error())}});
      }
    }
    if (results.size() != count) {
      logger.error("effect handler answered fewer effects than it was given",
                   {{"given", count}, {"answered", results.size()}});
      std::abort();
    }
    outcome_handled_ = outcome_handled_ || outcome;
    return {};
  }

  std::optional<task_kit::CancellationToken> token_;
  std::deque<PromiseSettlement> pending_settlements_;
  std::optional<vm_runtime::Runtime> runtime_;
  std::vector<std::unique_ptr<PromiseSettlementAck>> pending_acks_;
  vm_codec_msgpack::Bytes snapshot_buffer_;
  vm_codec_msgpack::MsgPackCodec codec_;
  std::unique_ptr<SnapshotPersister> persister_;
  std::unique_ptr<EffectHandler> handler_;
  std::unique_ptr<PromiseSettler> settler_;
  std::unique_ptr<Hooks> hooks_;
  Settings settings_;
  bool keeps_snapshots_ = true;
  bool outcome_handled_ = false;
  // Effects handled and settlements applied since the last snapshot, and when they must be
  // stored by.
  std::uint64_t unstored_items_ = 0;
  task_kit::Deadline store_by_;
  std::uint64_t last_snapshot_size_ = 0;
  task_kit::Duration last_store_took_{};
};

}  // namespace

std::vector<EffectResult> EffectHandler::handle_effects(std::vector<EmittedEffect> effects) {
  std::vector<EffectResult> results;
  results.reserve(effects.size());
  for (auto& effect : effects) {
    results.push_back(handle_effect(std::move(effect)));
    if (!results.back()) break;
  }
  return results;
}

Error run(Inputs inputs) {
  return Loop(std::move(inputs)).run();
}

}  // namespace trelvon::vm_driver
