/*
 * Merges two subscriptions, action completions and due sleeps, into one blocking call that yields
 * promise settlements. Each round examines both sources in a random order and returns the first
 * non-empty result; only when both have nothing does the thread wait for a notification, a cancel
 * or the deadline, and then it examines again. Each settlement carries the acknowledgement of its
 * own source, which the caller hands back once it has dealt with the settlement.
 */
#include <trelvon/extcall_reconciler/promise_settler.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/select.hpp>

#include <random>

namespace trelvon::extcall_reconciler {
namespace {

const log::Logger logger{"trelvon_extcall_reconciler"};

using promise_settlement_demand_registry::WaitError;
using vm_value::ReadyValue;

}  // namespace

// Takes the variant by value and moves out of it, because an acknowledgement is spent when it is
// given.
void acknowledge(Ack ack) {
  std::visit([](auto& a) { std::move(a).acknowledge_promise_settlement(); }, ack);
}

std::string message(GetPromiseSettlementsError e) {
  switch (e) {
    case GetPromiseSettlementsError::action_poller_gone:
      return "polling action settlements: the settlements poller is gone";
    case GetPromiseSettlementsError::sleep_poller_gone:
      return "polling sleep settlements: the settlements poller is gone";
    case GetPromiseSettlementsError::cancelled:
      break;
  }
  // Reached by cancelled alone among the enumerators. With no default label, compilers that check
  // switches can point out a newly added one.
  return "cancelled";
}

std::string debug(GetPromiseSettlementsError e) {
  switch (e) {
    case GetPromiseSettlementsError::action_poller_gone:
      return "PollActionSettlements(PollerGone)";
    case GetPromiseSettlementsError::sleep_poller_gone:
      return "PollSleepSettlements(PollerGone)";
    case GetPromiseSettlementsError::cancelled:
      break;
  }
  return "Cancelled";
}

std::variant<ReadyValue, Exception> settlement_of(
    action_completions_reconciler::ActionCallResult outcome) {
  // Two nested choices: the outer one is ran or lost, the inner one value or exception. A call
  // that ran and raised KeyError passes on that exception unchanged; only a lost call gets one
  // made here.
  if (auto* ran = std::get_if<0>(&outcome.result)) {
    if (auto* v = std::get_if<0>(&ran->outcome)) return std::move(*v);
    return std::move(std::get<1>(ran->outcome));
  }
  // Every stage other than Unknown is reported as not started, so a new stage would need its own
  // case.
  const auto stage = std::get<1>(outcome.result).stage;
  return Exception{stage == action_runtime_core::ActionCallStage::Unknown
                       ? "ActionExecutionLost"
                       : "ActionExecutionNotStarted",
                   ReadyValue::none()};
}

namespace {

// The examination order of a round, from an engine per thread: seeding one per settler from the
// system's random device cost a device read for every revived instance.
bool action_first() {
  // Being per thread, the engine needs no lock, and the random device is read once per thread.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) == 0;
}

}  // namespace

PromiseSettler::PromiseSettler(action_completions_reconciler::SettlementsHandle action,
                               sleep_reconciler::SettlementsHandle sleep)
    : action_(std::move(action)), sleep_(std::move(sleep)) {}

PromiseSettler::Examined PromiseSettler::examine_action(
    std::span<const std::uint64_t> waiting, std::span<const std::uint64_t> delivered_here) {
  auto r = action_.examine(waiting, delivered_here);
  if (!r) return tl::unexpected(GetPromiseSettlementsError::action_poller_gone);
  // Three results are kept apart: an error when the poller is gone, an empty optional when nothing
  // is buffered, and a list otherwise.
  if (!*r) return std::optional<std::vector<PromiseSettlement>>();
  std::vector<PromiseSettlement> out;
  for (auto& item : **r) {
    // Braced initialisers are evaluated left to right, and moving the outcome out leaves the
    // item's id intact for the last field.
    out.push_back(PromiseSettlement{action_.ack(item.promise_state_id),
                                    settlement_of(std::move(item.outcome)), item.promise_state_id});
  }
  return out;
}

PromiseSettler::Examined PromiseSettler::examine_sleep(std::span<const std::uint64_t> waiting) {
  auto r = sleep_.examine(waiting);
  if (!r) return tl::unexpected(GetPromiseSettlementsError::sleep_poller_gone);
  if (!*r) return std::optional<std::vector<PromiseSettlement>>();
  std::vector<PromiseSettlement> out;
  for (std::uint64_t id : **r) {
    logger.debug("sleep elapsed", {{"promise_state_id", std::to_string(id)}});
    out.push_back(PromiseSettlement{sleep_.ack(id), ReadyValue::none(), id});
  }
  return out;
}

tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>
PromiseSettler::get_promise_settlements(std::span<const std::uint64_t> waiting,
                                        std::span<const std::uint64_t> maybe_sleeping,
                                        std::span<const std::uint64_t> delivered_here,
                                        const task_kit::CancellationToken& token,
                                        task_kit::Deadline deadline) {
  while (true) {
    const bool actions = action_first();
    for (int i = 0; i < 2; ++i) {
      // With actions true, i = 0 examines actions and i = 1 sleeps; with actions false, i = 0
      // gives true == false, so sleeps come first and actions second.
      auto r = (i == 0) == actions ? examine_action(waiting, delivered_here)
                                   : examine_sleep(maybe_sleeping);
      if (!r) return tl::unexpected(r.error());
      if (*r) return std::move(**r);
    }
    bool cancelled = false;
    // The handlers are empty because a wake-up carries no data: the next round's examination
    // fetches whatever arrived.
    auto woken = task_kit::select(task_kit::Bias::random, deadline,
                                  task_kit::on_notified(action_.entry_notify(), [] {}),
                                  task_kit::on_notified(sleep_.entry_notify(), [] {}),
                                  task_kit::on_cancelled(token, [&] { cancelled = true; }));
    // Looked at only after both sources had nothing, so settlements already buffered are returned
    // even when the token is cancelled.
    if (cancelled) return tl::unexpected(GetPromiseSettlementsError::cancelled);
    if (!woken) return std::vector<PromiseSettlement>{};
  }
}

}  // namespace trelvon::extcall_reconciler
