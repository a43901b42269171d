// The values the store's operations take and return.
#pragma once

#include <trelvon/backend_postgres/ids.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trelvon::backend_postgres {

using Bytes = std::vector<std::uint8_t>;

// (vm_id, promise_state_id): the key of one request, completion or sleep. The tag keeps the
// three kinds apart.
template <typename Tag>
struct PromiseKey {
  InstanceId vm_id;
  std::uint64_t promise_state_id = 0;

  friend bool operator==(const PromiseKey&, const PromiseKey&) = default;
  friend auto operator<=>(const PromiseKey&, const PromiseKey&) = default;

  // "CompletionKey { vm_id: 0190..., promise_state_id: 3 }"
  std::string debug() const {
    return std::string(Tag::name) + " { vm_id: " + vm_id.to_string() +
           ", promise_state_id: " + std::to_string(promise_state_id) + " }";
  }
};

struct ActionCallRequestKeyTag {
  static constexpr const char* name = "ActionCallRequestKey";
};
struct CompletionKeyTag {
  static constexpr const char* name = "CompletionKey";
};
struct SleepKeyTag {
  static constexpr const char* name = "SleepKey";
};
using ActionCallRequestKey = PromiseKey<ActionCallRequestKeyTag>;
using CompletionKey = PromiseKey<CompletionKeyTag>;
using SleepKey = PromiseKey<SleepKeyTag>;

// "[K { .. }, K { .. }]"
template <typename Key>
std::string debug_keys(const std::vector<Key>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys[i].debug();
  }
  return out + "]";
}

// --- workloads and schedules

// release: the pin is cleared and any node may claim the row at once. park: the row is deleted
// (the workflow has finished). sleep: the row keeps its node and takes `UnpinItem::wake_at` as
// its expiry, so any node may claim it from then on (the instance waits only on sleeps). leave:
// the node cannot read the instance's snapshot; the row keeps its node and takes the end of a
// back-off as its expiry (1 s for the first leave in a row, doubling up to 60 s), before which
// only a node that reads a later snapshot format than `UnpinItem::newest_format` claims it.
enum class UnpinMode : std::uint8_t { release = 0, park = 1, sleep = 2, leave = 3 };
inline constexpr std::int64_t first_leave_backoff_micros = 1'000'000;
inline constexpr std::int64_t longest_leave_backoff_micros = 60'000'000;

// One pin of a runnable row as the database holds it: the row's id and the expiry its claim or
// last refresh committed. The expiry names the pin: every later claim or refresh of the row
// commits another, so a statement that matches it acts on this pin alone.
struct WorkloadPin {
  InstanceId workload_id;
  UtcMicros expires_at;
  // Claims only: how many times in a row nodes have left the instance (snapshot unreadable)
  // before this claim; 0 for an instance never left, or run since.
  std::int64_t times_left = 0;
  friend bool operator==(const WorkloadPin&, const WorkloadPin&) = default;
};

// What a refresh found: the pins it extended, with their new expiries, and the pins it left as
// they were because another transaction held their rows (still this node's, not extended).
struct RefreshedPins {
  std::vector<WorkloadPin> extended;
  std::vector<InstanceId> busy;
};

struct UnpinItem {
  InstanceId workload_id;
  UnpinMode mode = UnpinMode::release;
  UtcMicros expires_at;  // the pin's last committed expiry (`WorkloadPin::expires_at`)
  // sleep only: when the row becomes claimable, on this node's clock (stored as an offset from
  // the database's NOW()).
  UtcMicros wake_at{};
  // leave only: the newest snapshot format this node reads.
  std::int64_t newest_format = 0;
};

struct DueSchedule {
  std::string schedule_name;
  Bytes definition;
  UtcMicros next_run_at;
  std::optional<InstanceId> last_instance_id;
  friend bool operator==(const DueSchedule&, const DueSchedule&) = default;
};

struct ScheduleSpawnItem {
  std::string schedule_name;
  UtcMicros expected_next_run_at;
  InstanceId vm_id;
  UtcMicros new_next_run_at;
  bool check_overlap = false;
};

enum class SpawnResult : std::uint8_t { spawned, blocked, not_matched };

// --- action-call requests

struct ActionCallRequestItem {
  ActionCallRequestKey key;
  std::uint64_t effect_number = 0;
  Bytes request;
};

struct ActionCallRequestRecord {
  InstanceId vm_id;
  std::uint64_t promise_state_id = 0;
  std::uint64_t effect_number = 0;
  Bytes request;
  friend bool operator==(const ActionCallRequestRecord&, const ActionCallRequestRecord&) = default;
};

// What recording a batch of requests did besides inserting its new records.
struct RecordedRequests {
  // The keys already recorded identically, or of an instance whose outcome is stored (nothing
  // written), in batch order.
  std::vector<ActionCallRequestKey> replayed;
  // The keys of instances whose pin is no longer the recording node's, in batch order: nothing
  // was written for them.
  std::vector<ActionCallRequestKey> refused;
  friend bool operator==(const RecordedRequests&, const RecordedRequests&) = default;
};

struct VmLockOutcome {
  InstanceId vm_id;
  std::vector<ActionCallRequestRecord> locked;       // now locked by this node
  std::vector<ActionCallRequestKey> held_elsewhere;  // unlocked or locked by another node
  // The instance's pin is no longer the locking node's: nothing was locked for it.
  bool refused = false;
};

// not_pinned: the key's instance is pinned by another node, or its pin by the renewing node has
// lapsed; the lock was not renewed. The renewal statement reads no pins (it must go on while
// `runnable_workloads` is locked), so it does not answer this today; callers still handle it.
enum class RenewalStatus : std::uint8_t { renewed, gone, held_elsewhere, unconfirmed, not_pinned };

struct RenewalResult {
  ActionCallRequestKey key;
  RenewalStatus status = RenewalStatus::renewed;
  friend bool operator==(const RenewalResult&, const RenewalResult&) = default;
};

// --- completions and sleeps

struct CompletionRecord {
  CompletionKey key;
  std::uint64_t effect_number = 0;
  Bytes execution_result;
  friend bool operator==(const CompletionRecord&, const CompletionRecord&) = default;
};

// The node whose pin an instance's snapshot and outcome writes are conditioned on (none: not
// conditioned), and what its writer does with an instance refused for it (fences it locally).
struct PinnedWrites {
  std::optional<NodeId> node;
  std::function<void(const InstanceId&)> refused;
};

// What recording a batch of outcomes did besides storing them.
struct RecordedOutcomes {
  // The instances whose stored outcome differs from the offered one (the first stays), in batch
  // order.
  std::vector<InstanceId> differing;
  // The instances whose pin is no longer the recording node's, in batch order: nothing was
  // written for them.
  std::vector<InstanceId> refused;
  friend bool operator==(const RecordedOutcomes&, const RecordedOutcomes&) = default;
};

// What recording a batch of completions did besides storing its records as given.
struct RecordedCompletions {
  // The keys whose stored result differs from the offered one (the first stays), in batch order.
  std::vector<CompletionKey> differing;
  // The keys not stored because another transaction holds their request row locked, in batch
  // order: nothing was written for them, and recording them again once the row is free stores
  // them and removes the request.
  std::vector<CompletionKey> held;
  friend bool operator==(const RecordedCompletions&, const RecordedCompletions&) = default;
};

struct SleepItem {
  SleepKey key;
  std::uint64_t effect_number = 0;
  UtcMicros wake_at;  // on this node's clock; stored as an offset from the database's NOW()
};

// A recorded sleep and when it wakes, on this node's clock (read as an offset from the
// database's NOW()).
struct SleepWake {
  SleepKey key;
  UtcMicros wake_at;
};

// --- snapshots, executables, outcomes

struct SnapshotItem {
  InstanceId vm_id;
  Bytes snapshot;
};

struct StoredExecutable {
  Bytes bytecode;
  std::string name;
  std::string version;
};

struct ReviveData {
  Bytes snapshot;
  WorkflowVersionId executable_id;
};

// What a revival reads of one instance before anything of it is delivered or run.
struct RevivalRead {
  InstanceId vm_id;
  bool finished = false;           // its outcome is stored
  std::optional<ReviveData> data;  // its snapshot; empty when finished or when it has none
  // Why its stored snapshot does not read back (its chunks not found); `data` is then empty.
  // One such instance fails only its own revival, never the others read with it.
  std::optional<std::string> unreadable;
};

// The final result of one run: the encoded returned value or the encoded exception.
struct Outcome {
  enum class Kind : std::uint8_t { value, exception };
  Kind kind = Kind::value;
  Bytes bytes;
};

struct OutcomeItem {
  InstanceId vm_id;
  Outcome outcome;
};

}  // namespace trelvon::backend_postgres
