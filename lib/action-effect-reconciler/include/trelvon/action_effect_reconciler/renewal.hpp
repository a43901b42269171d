// Request lock renewal: every delivered action-call request keeps its row locked by this node
// while the action runs, and the node stops claiming a lock it can no longer prove it holds.
//
//   auto [locks_tx, locks_rx] = task_kit::unbounded_queue<HeldLock>();
//   issuance::track_for_renewal(locks_tx, HeldLock{vm_id, promise_state_id, issued_at});
//   auto ended = renewal::run(backend, renewal::Settings{node_id}, locks_rx, stop);
//                                                   //      // task "action effect reconciler lock
//                                                   renewal"
//
// `run` renews every tracked lock in one statement per heartbeat (the first at once). A lock
// handed over is tracked as it arrives; it is renewed at once (one pass over every tracked lock)
// when its deadline comes before the tick after the next, so that a lock whose statement took
// most of its time-to-live (a large insert on a slow database) is renewed from the moment it is
// handed over; the others wait for the next tick (locks handed over at the stop are part of the
// last pass). A lock is trusted until its local deadline, `issued_at` (or the start of its last
// confirmed renewal) plus the time-to-live, on the monotonic clock; with `ledger` set the
// deadline is kept there too, where the hand-out check reads it (hand_out.hpp). A row found gone
// is untracked; a row locked by another owner or unlocked ends the loop with `HeldElsewhere`; a
// failing statement is logged (WARN "renewing request locks failed") and retried at the next
// tick. A lock that reaches its deadline before any renewal confirmed it costs its call one
// hand-out, never the node: WARN "request lock lapsed before its first renewal; its call is left
// for adoption", it is untracked and expired in `ledger` (its call is not handed out by this
// node; its row's lock lapses and an adoption round, here or elsewhere, delivers it again). A
// lock this node renewed that then reaches its deadline without a confirmed renewal ends the
// loop with `FenceBreached`, unless the passes since ran but skipped that row because another
// transaction held it locked (the statement does not wait for row locks): that lock alone lapses
// (its call is no longer handed out), the node still vouches for the others, and a later renewal
// that reaches the row confirms it again. On shutdown,
// with `result_held` set, the locks of the rows whose results the node still holds on their way
// to the store are renewed on at the heartbeat (the others are no longer renewed and are
// forgotten once they have lapsed) until each such row is gone, nothing is tracked any more, or
// `results_settled` is cancelled (the completions writer has ended): another node takes over no
// request whose call has ended here while this node may still store its result, however long
// the shutdown's grace and wind-down are beside the locks' time-to-live. Then one last pass runs;
// locks still present then end the loop with `Abandoned`. With every sender
// gone, the loop ends once nothing is tracked; it then ticks every 250 ms (or at the heartbeat, if
// shorter), so that it ends soon after the last tracked row goes. `on_heartbeat`, when set, runs on
// the loop's thread after every tick and returns locks to track (the adoption of stranded requests
// delivers from there). A key whose row is gone is also released from `ledger`, when set: its call
// is no longer in flight. With `ledger` set, a tracked key that is not claimed there (its dispatch
// gave the row up) is untracked at the next tick, and its lock left to lapse (DEBUG "request no
// longer being delivered; leaving its lock to lapse"): a row is renewed only while some dispatch of
// this node delivers it.
//
// Threads: `run` blocks its calling thread and alone owns the tracked set; `track_for_renewal`
// may be called from any thread and never blocks.
#pragma once

#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace trelvon::action_effect_reconciler {

using backend_postgres::ActionCallRequestKey;
using ids::InstanceId;

// One delivered lock; `issued_at` was taken just before the statement that took or created it.
struct HeldLock {
  InstanceId vm_id;
  std::uint64_t promise_state_id = 0;
  task_kit::TimePoint issued_at;
};

// The UTC instant `d` after `now`, saturating.
[[nodiscard]] backend_postgres::UtcMicros utc_plus(backend_postgres::UtcMicros now,
                                                   std::chrono::milliseconds d);

namespace issuance {

// Hands `lock` to the renewal loop without waiting. With the loop gone: WARN "renewal loop is
// gone; the delivered call's lock will expire", and the lock is dropped.
void track_for_renewal(const task_kit::Sender<HeldLock>& locks, HeldLock lock);

}  // namespace issuance

namespace renewal {

class Error {
 public:
  enum class Kind : std::uint8_t { FenceBreached, HeldElsewhere, Abandoned };
  Error(Kind kind, std::vector<ActionCallRequestKey> keys) : kind_(kind), keys_(std::move(keys)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::vector<ActionCallRequestKey>& keys() const { return keys_; }
  // "lock fence breached — locks expired without renewal: [ActionCallRequestKey { .. }]",
  // "locks taken by another owner: [..]",
  // "stopped with locks not confirmed gone, left to lapse by their time-to-live: [..]".
  // More than five keys show as the first five and their number:
  // "[ActionCallRequestKey { .. }, <four more>, ..] (182 keys)".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  [[nodiscard]] std::string debug() const;

 private:
  Kind kind_;
  std::vector<ActionCallRequestKey> keys_;
};

// Key -> local deadline.
using Tracked = std::map<ActionCallRequestKey, task_kit::TimePoint>;
// Tracked keys that a pass whose statements succeeded left unconfirmed since they were last
// confirmed: still this node's rows, but locked by another transaction, which the renew
// statement skips instead of waiting for it. Such a key's deadline passing is no breach.
using Skipped = std::set<ActionCallRequestKey>;
// Tracked keys no renewal has confirmed yet since they were handed over: such a key's deadline
// passing is no breach either (its lock alone is given up).
using Unrenewed = std::set<ActionCallRequestKey>;

struct Settings {
  explicit Settings(backend_postgres::NodeId n) : node(n) {}
  backend_postgres::NodeId node;
  std::chrono::milliseconds heartbeat{5000};
  std::chrono::milliseconds ttl{15000};
  const task_kit::Clock* clock = &task_kit::system_clock();
  // Runs after every tick; the locks it returns are tracked like handed-over ones.
  std::function<std::vector<HeldLock>()> on_heartbeat;
  // The keys delivered by this node; a key whose row is gone is released from it, and only
  // the keys claimed in it are renewed.
  std::shared_ptr<DeliveryLedger> ledger;
  // Told of each instance whose keys the renewal refused because its pin is no longer this
  // node's (those keys are expired in the ledger and no longer tracked: their locks lapse);
  // may be empty.
  std::function<void(const backend_postgres::InstanceId&)> on_not_pinned;
  // Whether this node still holds the result of a key's call, finished and not yet stored; when
  // set, the loop goes on after the stop for those rows until `results_settled` is cancelled
  // (see the banner).
  std::function<bool(const ActionCallRequestKey&)> result_held;
  task_kit::CancellationToken results_settled;
};

// One renewal pass over a non-empty tracked set; `skipped` and `unrenewed` carry from pass to
// pass (the forms without them start with none: every key counts as renewed before).
[[nodiscard]] tl::expected<void, Error> heartbeat_once(
    Tracked& tracked, const backend_postgres::PostgresBackend& backend, const Settings& settings);
[[nodiscard]] tl::expected<void, Error> heartbeat_once(
    Tracked& tracked, const backend_postgres::PostgresBackend& backend, const Settings& settings,
    Skipped& skipped);
[[nodiscard]] tl::expected<void, Error> heartbeat_once(
    Tracked& tracked, const backend_postgres::PostgresBackend& backend, const Settings& settings,
    Skipped& skipped, Unrenewed& unrenewed);

[[nodiscard]] tl::expected<void, Error> run(const backend_postgres::PostgresBackend& backend,
                                            const Settings& settings,
                                            task_kit::Receiver<HeldLock>& locks,
                                            const task_kit::CancellationToken& stop);

}  // namespace renewal
}  // namespace trelvon::action_effect_reconciler
