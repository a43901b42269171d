#include <trelvon/log/log.hpp>
#include <trelvon/vm_driver/hooks.hpp>

#include <atomic>
#include <string_view>

namespace trelvon::vm_driver {

void HookPair::vm_started() {
  first_->vm_started();
  second_->vm_started();
}
void HookPair::effect_emitted(EffectNumber number, const Effect& effect) {
  first_->effect_emitted(number, effect);
  second_->effect_emitted(number, effect);
}
void HookPair::promise_settled(PromiseStateId id,
                               const tl::expected<ReadyValue, ReadyException>& result) {
  first_->promise_settled(id, result);
  second_->promise_settled(id, result);
}
void HookPair::snapshot_persisted(std::uint64_t size_in_bytes) {
  first_->snapshot_persisted(size_in_bytes);
  second_->snapshot_persisted(size_in_bytes);
}
void HookPair::vm_stopped(const Error& error) {
  first_->vm_stopped(error);
  second_->vm_stopped(error);
}

void OptionalHooks::vm_started() {
  if (hooks_) hooks_->vm_started();
}
void OptionalHooks::effect_emitted(EffectNumber number, const Effect& effect) {
  if (hooks_) hooks_->effect_emitted(number, effect);
}
void OptionalHooks::promise_settled(PromiseStateId id,
                                    const tl::expected<ReadyValue, ReadyException>& result) {
  if (hooks_) hooks_->promise_settled(id, result);
}
void OptionalHooks::snapshot_persisted(std::uint64_t size_in_bytes) {
  if (hooks_) hooks_->snapshot_persisted(size_in_bytes);
}
void OptionalHooks::vm_stopped(const Error& error) {
  if (hooks_) hooks_->vm_stopped(error);
}

namespace {
const log::Logger tracing{"trelvon_vm_driver_hooks_tracing"};

// An end that every drive still running meets alike: the first one `told` sees is said at
// `level` as `first`, each further one at DEBUG as `further`.
void said_once(std::atomic<bool>& told, log::Level level, std::string_view first,
               std::string_view further, const Error& error) {
  if (!told.exchange(true)) {
    tracing.log(level, first, {{"error", error.debug()}});
  } else {
    tracing.debug(further, {{"error", error.debug()}});
  }
}
}  // namespace

void Tracing::vm_started() {
  tracing.debug("vm driver started");
}

void Tracing::snapshot_persisted(std::uint64_t size_in_bytes) {
  if (tracing.enabled(log::Level::debug)) {
    tracing.debug("vm snapshot persisted", {{"size_in_bytes", size_in_bytes}});
  }
}

void Tracing::vm_stopped(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::NoReadyFramesOrWaitingPromises:
      tracing.debug("vm driver exhausted: no ready frames or waiting promises");
      return;
    case Error::Kind::Finished:
      tracing.debug("vm driver finished: outcome recorded");
      return;
    case Error::Kind::Cancelled:
      tracing.debug("vm driver cancelled");
      return;
    case Error::Kind::Dormant:
      tracing.debug("vm driver dormant: waits only on sleeps");
      return;
    case Error::Kind::EffectHandling:
      // An instance fenced while its call was being recorded is leaving this node: its driver
      // stops before anything of the call is written, as it should.
      if (error.cause().find("Record(Fenced)") != std::string::npos) {
        tracing.warn("vm driver stopped: its instance was fenced", {{"error", error.debug()}});
        return;
      }
      // The dispatch queue closes only when the node stops: every drive that hands a call out
      // from then on ends the same way, an ordinary end of the stop. Said once; the drives at
      // DEBUG.
      if (error.cause().find("PoolQueue(Closed)") != std::string::npos) {
        static std::atomic<bool> told{false};
        said_once(told, log::Level::info,
                  "vm drivers ending: the dispatch queue is closed, the node is stopping; each "
                  "further one at DEBUG",
                  "vm driver ended: the dispatch queue is closed", error);
        return;
      }
      tracing.error("vm driver failed", {{"error", error.debug()}});
      return;
    case Error::Kind::GettingPromiseSettlements:
      // The settlement pollers end only with the node (a lost database ends it): every drive
      // still waiting then ends the same way. That is said once; the drives at DEBUG.
      if (error.cause().find("PollerGone") != std::string::npos) {
        static std::atomic<bool> told{false};
        said_once(told, log::Level::warn,
                  "vm drivers ending: the settlement pollers are gone; each further one at DEBUG",
                  "vm driver ended: the settlement pollers are gone", error);
        return;
      }
      tracing.error("vm driver failed", {{"error", error.debug()}});
      return;
    default:
      tracing.error("vm driver failed", {{"error", error.debug()}});
  }
}

}  // namespace trelvon::vm_driver
