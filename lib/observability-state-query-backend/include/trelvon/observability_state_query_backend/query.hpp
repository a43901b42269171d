// The reads of the per-VM instance state, its record and its cursor.
//
//   ListInstances& reads = store;
//   auto page = reads.list_instances(from, to, 50, std::nullopt);
//   auto after = InstanceCursor::decode(page->next->encode());   // "{last_at micros}/{vm id}"
//   auto one = get.get_instance(vm_id);                          // optional record
//
// Every read blocks the calling thread for one statement and may be called from any thread;
// it fails with the PostgreSQL client's error. `limit` is already bounded by the caller.
#pragma once

#include <trelvon/cursor_core/cursor.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/observability_events_payload/payload.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelvon::observability_state_query_backend {

using cursor_core::ParseCursorError;
using observability_events_payload::Kind;

struct LastEvent {
  timestamp::UtcMicros at;
  ids::NodeId node_id;
  std::uint64_t node_sequence = 0;
  std::uint64_t run_sequence = 0;
  Kind kind;
  friend bool operator==(const LastEvent&, const LastEvent&) = default;
};

// A run's stop; `reason` is one of the seven "vm_driver.vm_stopped." kinds.
struct Stopped {
  timestamp::UtcMicros at;
  Kind reason;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

struct Run {
  ids::NodeId node_id;
  timestamp::UtcMicros started_at;
  std::optional<Stopped> stopped;
  friend bool operator==(const Run&, const Run&) = default;
};

enum class OutcomeKind { complete, unhandled_exception };
// "complete" | "unhandled_exception"
[[nodiscard]] std::string_view outcome_kind_text(OutcomeKind kind);

struct Outcome {
  timestamp::UtcMicros at;
  OutcomeKind kind;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The workflow the VM runs, as its latest run's start named it; `version` is empty when the
// start named none.
struct Workflow {
  std::string name;
  std::string version;
  friend bool operator==(const Workflow&, const Workflow&) = default;
};

struct InstanceRecord {
  ids::InstanceId vm_id;
  LastEvent last_event;
  std::optional<Run> latest_run;
  std::optional<Outcome> outcome;
  std::optional<Workflow> workflow = std::nullopt;
  friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// Where a walk of the instance list stands: the last item's last-event time and VM id.
struct InstanceCursor {
  timestamp::UtcMicros last_at;
  ids::InstanceId vm_id;
  [[nodiscard]] std::string encode() const;
  // Cut at the first "/": microseconds before it, the VM id after it.
  [[nodiscard]] static tl::expected<InstanceCursor, ParseCursorError> decode(std::string_view text);
  friend bool operator==(const InstanceCursor&, const InstanceCursor&) = default;
};
static_assert(cursor_core::EncodeCursor<InstanceCursor> &&
              cursor_core::DecodeCursor<InstanceCursor>);

using InstancePage = cursor_core::Page<InstanceRecord, InstanceCursor>;

namespace list_instances {
class ListInstances {
 public:
  virtual ~ListInstances() = default;
  // VMs with from <= last_at < to, by (last_at, vm id) descending, strictly before `after`.
  [[nodiscard]] virtual tl::expected<InstancePage, postgres_pool::Error> list_instances(
      timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
      const std::optional<InstanceCursor>& after) const = 0;
};
}  // namespace list_instances

namespace get_instance {
class GetInstance {
 public:
  virtual ~GetInstance() = default;
  // None when the state holds no row for the VM.
  [[nodiscard]] virtual tl::expected<std::optional<InstanceRecord>, postgres_pool::Error>
  get_instance(ids::InstanceId vm_id) const = 0;
};
}  // namespace get_instance

}  // namespace trelvon::observability_state_query_backend
