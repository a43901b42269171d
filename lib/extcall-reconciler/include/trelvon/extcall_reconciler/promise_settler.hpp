// The VM's promise settler over the two durable sources: recorded action completions and due
// sleeps.
//
//   PromiseSettler settler{completions.subscribe(vm_id), sleeps.subscribe(vm_id)};
//   auto settlements = settler.get_promise_settlements(waiting_ids, stop);
//   ... apply, store the snapshot ...
//   for (auto& s : *settlements) acknowledge(std::move(s.ack));
//
// `get_promise_settlements` waits until one source has something for the waiting ids and
// returns that source's settlements only (the examination order is drawn at random each round);
// the other source's buffered items stay for a later call. An action completion resolves with
// its value or rejects with its exception; a lost call rejects with "ActionExecutionLost"
// (stage Unknown) or "ActionExecutionNotStarted" (stage NotStarted), details None. A due sleep
// resolves with None (DEBUG "sleep elapsed"). A source whose poller is gone, with nothing
// buffered, ends the call with that source's `poller_gone`; cancelling the token ends it with
// `cancelled` and loses nothing.
//
// A caller that knows which waiting promises cannot be sleeps (action calls) names the ones
// that may be in `maybe_sleeping`: only those are asked of the sleeps poller, so a VM that
// awaits no sleep costs the sleeps table no query. The completions are asked for every waiting
// id either way. One that also knows which calls it dispatched itself, whose completions this
// node's writer hands to the subscription as it records them, names them in `delivered_here`:
// a wait for those alone does not signal the completions poller (its full passes still look
// them up, for a completion recorded by another node).
//
// One per VM, used by that VM's driver thread; dropping it unsubscribes the VM from both.
#pragma once

#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/sleep_reconciler/poller.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::extcall_reconciler {

// The acknowledgement of one settlement, by source.
using Ack = std::variant<action_completions_reconciler::Ack, sleep_reconciler::Ack>;
void acknowledge(Ack ack);

using Exception = vm_runtime_exception::Exception<vm_value::ReadyValue>;

struct PromiseSettlement {
  Ack ack;
  std::variant<vm_value::ReadyValue, Exception> settlement;  // resolve | reject
  std::uint64_t promise_state_id = 0;
};

enum class GetPromiseSettlementsError : std::uint8_t {
  action_poller_gone,  // PollActionSettlementsError::PollerGone
  sleep_poller_gone,   // PollSleepSettlementsError::PollerGone
  cancelled,
};
std::string message(GetPromiseSettlementsError e);
std::string debug(GetPromiseSettlementsError e);

class PromiseSettler {
 public:
  PromiseSettler(action_completions_reconciler::SettlementsHandle action,
                 sleep_reconciler::SettlementsHandle sleep);

  [[nodiscard]] tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>
  get_promise_settlements(std::span<const std::uint64_t> waiting,
                          const task_kit::CancellationToken& token) {
    return get_promise_settlements(waiting, waiting, token);
  }
  // `maybe_sleeping`: the waiting ids that may be sleeps (a subset of `waiting`).
  [[nodiscard]] tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>
  get_promise_settlements(std::span<const std::uint64_t> waiting,
                          std::span<const std::uint64_t> maybe_sleeping,
                          const task_kit::CancellationToken& token) {
    return get_promise_settlements(waiting, maybe_sleeping, {}, token);
  }
  // `delivered_here`: the waiting ids whose completions reach the subscription without the
  // poller (see above). A wait that reaches `deadline` first returns no settlement.
  [[nodiscard]] tl::expected<std::vector<PromiseSettlement>, GetPromiseSettlementsError>
  get_promise_settlements(std::span<const std::uint64_t> waiting,
                          std::span<const std::uint64_t> maybe_sleeping,
                          std::span<const std::uint64_t> delivered_here,
                          const task_kit::CancellationToken& token,
                          task_kit::Deadline deadline = task_kit::Deadline::never());

 private:
  // One examination of one source: settlements, nothing yet, or its error.
  using Examined =
      tl::expected<std::optional<std::vector<PromiseSettlement>>, GetPromiseSettlementsError>;
  Examined examine_action(std::span<const std::uint64_t> waiting,
                          std::span<const std::uint64_t> delivered_here);
  Examined examine_sleep(std::span<const std::uint64_t> waiting);

  action_completions_reconciler::SettlementsHandle action_;
  sleep_reconciler::SettlementsHandle sleep_;
};

// The settlement of one action outcome.
[[nodiscard]] std::variant<vm_value::ReadyValue, Exception> settlement_of(
    action_completions_reconciler::ActionCallResult outcome);

}  // namespace trelvon::extcall_reconciler
