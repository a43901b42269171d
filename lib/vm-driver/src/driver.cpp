#include <trelvon/log/log.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <deque>
#include <exception>
#include <utility>

namespace trelvon::vm_driver {

namespace {

const log::Logger logger{"trelvon_vm_driver"};

bool is_outcome(const Effect& effect) {
  return std::holds_alternative<vm_interpreter_coreset::Effect>(effect);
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
      }

      // 3. Step until the VM yields. Settlements just applied are not stored before the step:
      // the snapshot taken once it yields holds them and the effect they led to, so a result
      // and the next call cost one snapshot. Until it is stored nothing is acknowledged, and a
      // revival from the snapshot before receives them again and emits that effect again with
      // its number, which the handler takes as a replay.
      vm_runtime::RunControl control{
          [this] { return token_->is_cancelled(); },
          settings_.cancellation_check_interval,
          settings_.instruction_budget,
      };
      auto outcome = step(control);
      if (!outcome) return outcome.error();
      bool idle = false;
      if (auto* emitted = std::get_if<EmittedEffect>(&*outcome)) {
        if (auto handled = handle(std::move(*emitted)); !handled) {
          // A handler that fails once the run is cancelled failed because of the cancellation
          // (its peer is gone): the end is the cancellation.
          if (token_->is_cancelled()) return Error::of(Kind::Cancelled);
          return handled.error();
        }
      } else if (!std::holds_alternative<vm_runtime::Interrupted>(*outcome)) {
        idle = true;
      }

      // 4. Snapshot. None once the outcome is recorded: a workflow with an outcome is never
      // revived, so its state after the outcome is never read, and the settlements that led
      // there are released at once.
      if (!pending_acks_.empty()) snapshot_needed_ = true;
      if (snapshot_needed_ && !outcome_handled_) {
        if (auto stored = persist(); !stored) return stored.error();
      }
      snapshot_needed_ = false;

      // 5. Acknowledgements, only after the snapshot holding them is stored.
      for (auto& ack : pending_acks_) {
        if (ack) ack->acknowledge();
      }
      pending_acks_.clear();

      if (outcome_handled_) {
        if (runtime_->state().waiting_promise_ids().empty()) {
          return Error::of(Kind::NoReadyFramesOrWaitingPromises);
        }
        return Error::of(Kind::Finished);
      }
      if (!idle) continue;

      // 6. Idle: wait for settlements.
      const auto waiting = runtime_->state().waiting_promise_ids();
      if (waiting.empty()) return Error::of(Kind::NoReadyFramesOrWaitingPromises);
      if (token_->is_cancelled()) return Error::of(Kind::Cancelled);
      auto got = settler_->get_promise_settlements(waiting, *token_);
      if (!got) {
        if (std::holds_alternative<SettlerCancelled>(got.error())) {
          return Error::of(Kind::Cancelled);
        }
        // Everything before this wait is stored and acknowledged (steps 4 and 5), so the
        // instance can be revived from its snapshot once a sleep is due.
        if (const auto* dormant = std::get_if<SettlerDormant>(&got.error())) {
          return Error::dormant(dormant->wake_at);
        }
        return Error::of(Kind::GettingPromiseSettlements, std::get<CauseError>(got.error()).debug);
      }
      for (auto& s : *got) pending_settlements_.push_back(std::move(s));
    }
  }

  // Runs the VM. What escapes a step (memory exhausted while building a value) is the run's own
  // failure, as a step error is: the instance ends with it instead of being revived into it.
  tl::expected<vm_runtime::Runtime::RunOutcome, Error> step(const vm_runtime::RunControl& control) {
    try {
      auto outcome = runtime_->run(control);
      if (!outcome)
        return tl::unexpected(Error::of(Kind::Step, vm_runtime::debug(outcome.error())));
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

  tl::expected<void, Error> persist() {
    snapshot_buffer_.clear();
    if (auto enc = vm_codec_msgpack::encode_snapshot(codec_, snapshot_buffer_, runtime_->state());
        !enc) {
      return tl::unexpected(Error::of(Kind::SnapshotSerialization, enc.error().debug()));
    }
    auto stored = persister_->persist_snapshot(snapshot_buffer_);
    const std::uint64_t size = snapshot_buffer_.size();
    snapshot_buffer_.clear();
    if (!stored) return tl::unexpected(Error::of(Kind::SnapshotPersistence, stored.error().debug));
    hooks_->snapshot_persisted(size);
    return {};
  }

  tl::expected<void, Error> handle(EmittedEffect emitted) {
    if (logger.enabled(log::Level::debug)) {
      logger.debug("effect",
                   {{"emitted_effect.effect", vm_interpreter_fullset::debug(emitted.effect)},
                    {"emitted_effect.number", emitted.number.value}});
    }
    hooks_->effect_emitted(emitted.number, emitted.effect);
    const bool outcome = is_outcome(emitted.effect);
    auto handled = handler_->handle_effect(std::move(emitted));
    if (!handled) return tl::unexpected(Error::of(Kind::EffectHandling, handled.error().debug));
    if (handled->reject) {
      auto& rj = *handled->reject;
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
    snapshot_needed_ = true;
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
  bool snapshot_needed_ = false;
  bool outcome_handled_ = false;
};

}  // namespace

Error run(Inputs inputs) {
  return Loop(std::move(inputs)).run();
}

}  // namespace trelvon::vm_driver
