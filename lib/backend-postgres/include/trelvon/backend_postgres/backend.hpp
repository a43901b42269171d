// PostgresBackend: every storage operation of the engine, each one or two SQL statements on
// the shared connection pool.
//
//   auto pool = postgres_pool::Pool::connect(url, options);
//   backend_postgres_migrations::run(*pool);
//   PostgresBackend backend{*pool};
//   auto pinned = backend.poll_unpinned(64, node_id, now_plus_ttl);
//
// Every statement runs alone in its own implicit transaction and is counted in
// `trelvon_postgres_queries_total{label}`; all but the executable load are timed in
// `trelvon_postgres_query_seconds{fn_name,label}` (failed statements too), and multi-row
// statements record their item count in `trelvon_postgres_queries_batch_size{label}`.
// Multi-row writers bind their rows sorted by primary key and take their row locks in that
// order inside the statement, so concurrent batches over overlapping keys never deadlock.
// Deadlines are absolute UTC instants on this node's clock; each statement stores
// NOW() + (deadline - now) so that expiries live on the database clock.
// The workload statements (claim, refresh, release/park/sleep) take no row lock another
// transaction holds, and a wait for a table lock that ends at the pool's lock timeout
// (`PoolOptions::lock_timeout`, SQLSTATE 55P03) is no error but a statement that wrote nothing:
// the claim claims nothing, and the refresh and the release name every given row as skipped.
// It is logged at WARN ("workload statement gave up waiting for a lock; nothing written"). So is
// one the pool cancelled at its statement time limit (SQLSTATE 57014; "workload statement
// cancelled at its time limit; nothing written").
//
// Pins as the condition of an instance's writes: the writes a node makes for an instance it runs
// (recording its requests, locking and renewing their locks, storing its snapshot and its outcome)
// are each conditioned, in the statement itself, on the instance's row in `runnable_workloads`
// naming that node with an expiry still ahead of the statement's NOW(). Nothing is written for an
// instance whose pin another node holds, or whose pin by this node has lapsed or was released
// (the renewal alone accepts a released pin: a stopping node's last calls keep their locks until
// another node claims the instance); the answer names it as refused. An instance with no such
// row (finished and parked, or removed) is not refused by the pin; the outcome checks answer.
//
// Lifecycle: cheap to copy (copies share the pool). Threads: every method may be called from
// any thread at once; each blocks the calling thread (waiting for a connection at most the
// pool's acquire timeout). Calls with an empty input return at once without a statement.
#pragma once

#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/postgres_pool/pool.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>

namespace trelvon::backend_postgres {

// The largest offset from the database's NOW() a statement stores (1000 years): NOW() plus it
// stays inside PostgreSQL's interval and timestamp ranges, so a far deadline cannot make a
// statement fail.
inline constexpr std::int64_t max_offset_micros = 1000LL * 366 * 24 * 3600 * 1'000'000;

// Large snapshots as chunks (`store_snapshots`): a snapshot from this size on is stored as
// chunks of at most `snapshot_chunk_max_bytes`, written in statements of at most
// `snapshot_chunk_statement_bytes` by default.
inline constexpr std::size_t snapshot_chunked_from = std::size_t{1} << 20;
inline constexpr std::size_t snapshot_chunk_max_bytes = std::size_t{256} << 10;
inline constexpr std::size_t snapshot_chunk_statement_bytes = std::size_t{4} << 20;

// target - now in whole microseconds, saturating at the int64 range, then clamped to
// [-max_offset_micros, max_offset_micros].
std::int64_t remaining_micros(UtcMicros now, UtcMicros target);

// Checks a configured lock or pin time-to-live at start-up: positive and at most
// `max_offset_micros`. `name` is the setting's name, used in the error text.
[[nodiscard]] tl::expected<void, InvalidTtl> validate_ttl(std::string_view name,
                                                          std::chrono::milliseconds ttl);

// The (vm_id[], promise_state_id[]) columns of a key batch, or nothing when a
// promise_state_id exceeds the signed 64-bit range.
template <typename Key>
std::optional<std::pair<std::vector<Uuid>, std::vector<std::int64_t>>> key_columns(
    std::span<const Key> keys) {
  std::pair<std::vector<Uuid>, std::vector<std::int64_t>> out;
  out.first.reserve(keys.size());
  out.second.reserve(keys.size());
  for (const Key& k : keys) {
    if (k.promise_state_id > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    out.first.push_back(to_uuid(k.vm_id));
    out.second.push_back(static_cast<std::int64_t>(k.promise_state_id));
  }
  return out;
}

// How a call's statements run. `fresh_connection`: on a connection opened for the call, not an
// idle one of the pool (a retry after a statement went unanswered: the pool's other server
// processes may hang too). `give_up_when`: a statement still unanswered once it returns true is
// waited for no longer (`postgres_pool::Connection::give_up_when`; the call fails as on a lost
// connection, its effect unknown). `wait_for_locks_until`: a lock held elsewhere is waited for
// until then rather than the pool's lock timeout, and a hung server process still costs the
// connection (`postgres_pool::Connection::wait_for_locks_until`). `cancel_when`: a statement
// still unanswered once it returns true is cancelled (57014; `postgres_pool::Connection::
// cancel_when`).
struct Attempt {
  bool fresh_connection = false;
  std::function<bool()> give_up_when = {};
  std::optional<std::chrono::steady_clock::time_point> wait_for_locks_until = {};
  std::function<bool()> cancel_when = {};
};

class PostgresBackend {
 public:
  explicit PostgresBackend(postgres_pool::Pool pool) : pool_(std::move(pool)) {}

  // --- workloads

  // Pins up to `limit` unpinned or lapsed workloads (oldest update first) to `node` and returns
  // each claimed pin with the expiry it committed. A claimed row whose id is the nil UUID is
  // released again and logged at ERROR; the others are returned. A negative limit fails with
  // NegativeLimit before any statement.
  // A row left by a node that could not read its snapshot (`UnpinMode::leave`) is claimed before
  // its back-off ends only by a node whose `newest_format` (the newest snapshot format it reads)
  // is later than the leaving node's; such rows come first. Each pin returned says how many
  // leaves in a row its instance had (`times_left`). The claim's cost does not grow with the
  // number of rows left.
  [[nodiscard]] tl::expected<std::vector<WorkloadPin>, Error> poll_unpinned(
      std::int64_t limit, NodeId node, UtcMicros pin_deadline,
      std::int64_t newest_format = 0) const;
  // Extends the given pins that `node` still holds with those very expiries; returns each pin
  // extended with its new expiry, and each pin left unextended because another transaction
  // held its row (the statement never waits on a row lock), both in no particular order. A pin
  // in neither list is no longer this one: claimed by another node, released, parked, or
  // claimed again.
  [[nodiscard]] tl::expected<RefreshedPins, Error> refresh_pinnings(
      NodeId node, std::span<const WorkloadPin> pins, UtcMicros pin_deadline) const;
  // Parks (deletes), releases (clears) or puts to sleep (expiry moved to the item's wake) each
  // row whose pin is still the item's: pinned by `node` with the item's expiry. A newer pin of
  // the row, even by `node`, is left alone. Sleeping items go in a statement of their own
  // ("update:runnable_workloads_sleep"), and so do left ones ("update:runnable_workloads_leave":
  // back-off `first_leave_backoff_micros`, doubling with each leave in a row up to
  // `longest_leave_backoff_micros`; release and sleep end the row's count of leaves). A row
  // another transaction holds is skipped, never waited on: its id is returned, and nothing was
  // written for it.
  [[nodiscard]] tl::expected<std::vector<InstanceId>, Error> unpin_workloads(
      NodeId node, std::span<const UnpinItem> items) const;
  // How many instances `node` leaves to other nodes now (left and not claimed since).
  [[nodiscard]] tl::expected<std::int64_t, Error> count_left(NodeId node) const;

  // --- schedules

  // A negative limit fails with NegativeLimit before any statement.
  [[nodiscard]] tl::expected<std::vector<DueSchedule>, Error> poll_due_schedules(
      UtcMicros now, std::int64_t limit) const;
  // One result per item, in item order.
  [[nodiscard]] tl::expected<std::vector<SpawnResult>, Error> register_scheduled_vm_runtimes(
      std::span<const ScheduleSpawnItem> items) const;

  // --- action-call requests

  // Records new requests born locked by `owner`. Returns the keys that were already recorded
  // identically (replays; empty when all were new) and the keys refused for their instance's
  // pin (see above); fails with DivergentPayload when a key exists with another effect number or
  // request (the batch's new rows stay recorded; the error lists the replays and the refused
  // keys too). A key given twice is recorded from its first item; a later item that differs from
  // it is a divergence like a difference from a stored row. Nothing is written for an instance
  // whose outcome is stored: such items count as replays.
  [[nodiscard]] tl::expected<RecordedRequests, Error> record_action_call_requests(
      std::span<const ActionCallRequestItem> items, NodeId owner, UtcMicros lock_deadline) const;
  // Locks the unlocked or lapsed requests of the instances, and returns them together with the
  // ones `owner` holds already (their locks extended); one outcome per given instance, in the
  // given order. An instance given twice gets its locked requests in its first outcome
  // only; each of its outcomes lists the keys held elsewhere. A row another transaction holds
  // locked is skipped, not waited for, and listed as held elsewhere. An instance refused for its
  // pin gets nothing locked and no key listed, and its outcomes say `refused`.
  // The requests returned carry at most `max_bytes` (the first one always, however large): the
  // rows whose running sum of request sizes stays within it, those `owner` does not hold yet
  // first, then in key order. Those after them are not locked and are listed as held elsewhere,
  // so that a later round takes them. The rows of `in_flight` (the caller has them in flight or
  // is recording them) are left alone: neither locked, nor returned, nor counted, nor listed as
  // held elsewhere when `owner` holds them. Fails with OutOfRange when a key's numbers do not fit.
  [[nodiscard]] tl::expected<std::vector<VmLockOutcome>, Error> lock_action_call_requests(
      std::span<const InstanceId> instances, NodeId owner, UtcMicros lock_deadline,
      std::size_t max_bytes = batcher::default_max_bytes,
      std::span<const ActionCallRequestKey> in_flight = {}) const;
  // Renewed keys first (in row order), then the verified ones. A row another transaction holds
  // locked is skipped, not waited for: it comes out `unconfirmed` (still ours, not renewed). The
  // renewal reads no pins, so that it goes on while `runnable_workloads` is locked.
  // The cost follows the number of keys whatever plan the server picks.
  [[nodiscard]] tl::expected<std::vector<RenewalResult>, Error> renew_action_call_request_locks(
      std::span<const ActionCallRequestKey> keys, NodeId owner, UtcMicros lock_deadline) const;

  // --- completions

  // Stores each completion and removes its request row together. Returns the keys whose stored
  // result differs from the offered one (the first stays), and the keys whose request row
  // another transaction holds locked: those are skipped, not waited for, and nothing is written
  // for them. Fails with DivergentEffectNumber when a stored effect number differs. A key given
  // twice is recorded from its first item and a later item is compared with it the same way.
  // Its statements run as `attempt` says.
  [[nodiscard]] tl::expected<RecordedCompletions, Error> record_completions(
      std::span<const CompletionRecord> completions, const Attempt& attempt = {}) const;
  // The recorded completions among `keys`, in the keys' order. Each statement carries at most
  // `max_bytes` of results (a larger one alone); the rest follow, each in a statement of its own.
  [[nodiscard]] tl::expected<std::vector<CompletionRecord>, Error> poll_completions(
      std::span<const CompletionKey> keys,
      std::size_t max_bytes = batcher::default_max_bytes) const;
  [[nodiscard]] tl::expected<void, Error> ack_completions(
      std::span<const CompletionKey> keys) const;

  // --- sleeps

  // Identical replays keep their first wake_at; another effect number fails with
  // DivergentSleepEffectNumber. A key given twice is recorded from its first item and a later
  // item is compared with it the same way.
  [[nodiscard]] tl::expected<void, Error> record_sleeps(std::span<const SleepItem> sleeps) const;
  [[nodiscard]] tl::expected<std::vector<SleepKey>, Error> poll_due_sleeps(
      std::span<const SleepKey> keys) const;
  // The recorded sleeps among `keys` with their wake instants; keys not recorded (or already
  // acknowledged) are left out.
  [[nodiscard]] tl::expected<std::vector<SleepWake>, Error> sleep_wakes(
      std::span<const SleepKey> keys) const;
  [[nodiscard]] tl::expected<void, Error> ack_sleeps(std::span<const SleepKey> keys) const;

  // --- snapshots, executables, outcomes

  // With `pinned_by`, each snapshot is conditioned on that node's pin (see above); returns the
  // instances refused so, in instance order (nothing written for them). Without it, nothing is
  // refused. A snapshot of `snapshot_chunked_from` (1 MiB) or more is stored as chunks of at most
  // `snapshot_chunk_max_bytes`, writing only those its instance does not hold yet, in statements
  // of at most `chunk_statement_bytes` (4 MiB; one chunk at least) ahead of the row's; an instance
  // given twice is stored from its last item. Fails with `SnapshotChunks` when another writer
  // kept removing an instance's chunks while it was stored.
  [[nodiscard]] tl::expected<std::vector<InstanceId>, Error> store_snapshots(
      std::span<const SnapshotItem> snapshots, std::optional<NodeId> pinned_by = std::nullopt,
      std::size_t chunk_statement_bytes = snapshot_chunk_statement_bytes) const;
  // Returns, in item order, the ids whose stored outcome differs (the first stays) and, with
  // `pinned_by`, the ids refused for their pin (see above; nothing written for them).
  [[nodiscard]] tl::expected<RecordedOutcomes, Error> record_outcomes(
      std::span<const OutcomeItem> outcomes, std::optional<NodeId> pinned_by = std::nullopt) const;
  // A chunked snapshot is read back whole and checked chunk by chunk (`SnapshotChunks` when a
  // chunk is missing or differs from its hash); so in `read_for_revival`.
  [[nodiscard]] tl::expected<ReviveData, Error> load_for_revive(InstanceId vm_id) const;
  // What revivals read first, for a batch of instances: whether each one's outcome is stored (a
  // finished workflow is never run again) and, when not, its snapshot. Each statement carries at
  // most `max_bytes` of snapshots (a larger one alone), the instances in id order; the rest
  // follow, each statement starting after the last instance the one before read.
  // One read per given instance, in the given order.
  [[nodiscard]] tl::expected<std::vector<RevivalRead>, Error> read_for_revival(
      std::span<const InstanceId> instances,
      std::size_t max_bytes = batcher::default_max_bytes) const;
  // The executable's bytecode with the workflow name and version it was registered under.
  [[nodiscard]] tl::expected<StoredExecutable, Error> load_executable(WorkflowVersionId id) const;

  const postgres_pool::Pool& pool() const { return pool_; }

 private:
  postgres_pool::Pool pool_;
};

}  // namespace trelvon::backend_postgres
