// The reads of stored observability events, and their cursors.
//
//   ListEvents& reads = store;
//   auto page = reads.list_events(from, to, 100, std::nullopt);
//   if (page && page->next) next_text = page->next->encode();      // "1700000000000000/<id>/5"
//   auto after = ListCursor::decode(next_text);                    // for the following page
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

namespace trelvon::observability_events_query_backend {

using cursor_core::ParseCursorError;
using Event =
    observability_events_payload::Event<ids::NodeId, observability_events_payload::Payload>;

// An event's place in the order (at, node id, node sequence).
struct EventPosition {
  timestamp::UtcMicros at;
  ids::NodeId node_id;
  std::int64_t node_sequence = 0;
  friend bool operator==(const EventPosition&, const EventPosition&) = default;
};

// "{micros}/{node id}/{sequence}".
[[nodiscard]] std::string encode_event_position(const EventPosition& position);
// Cut at the first and the second "/"; a third part holding a further "/" fails as a number.
[[nodiscard]] tl::expected<EventPosition, ParseCursorError> decode_event_position(
    std::string_view text);

struct ListCursor {
  EventPosition position;
  [[nodiscard]] std::string encode() const { return encode_event_position(position); }
  [[nodiscard]] static tl::expected<ListCursor, ParseCursorError> decode(std::string_view text);
  friend bool operator==(const ListCursor&, const ListCursor&) = default;
};

struct VmTimelineCursor {
  EventPosition position;
  [[nodiscard]] std::string encode() const { return encode_event_position(position); }
  [[nodiscard]] static tl::expected<VmTimelineCursor, ParseCursorError> decode(
      std::string_view text);
  friend bool operator==(const VmTimelineCursor&, const VmTimelineCursor&) = default;
};

// A node sequence alone; a negative one decodes and is used as it is (every stored event lies
// past it).
struct TailCursor {
  std::int64_t node_sequence = 0;
  [[nodiscard]] std::string encode() const { return cursor_core::encode_i64(node_sequence); }
  [[nodiscard]] static tl::expected<TailCursor, ParseCursorError> decode(std::string_view text);
  friend bool operator==(const TailCursor&, const TailCursor&) = default;
};

static_assert(cursor_core::EncodeCursor<ListCursor> && cursor_core::DecodeCursor<ListCursor>);
static_assert(cursor_core::EncodeCursor<VmTimelineCursor> &&
              cursor_core::DecodeCursor<VmTimelineCursor>);
static_assert(cursor_core::EncodeCursor<TailCursor> && cursor_core::DecodeCursor<TailCursor>);

template <typename Cursor>
using EventPage = cursor_core::Page<Event, Cursor>;

namespace list_events {
class ListEvents {
 public:
  virtual ~ListEvents() = default;
  // Events with from <= at < to, by (at, node id, node sequence) descending, strictly before
  // `after`.
  [[nodiscard]] virtual tl::expected<EventPage<ListCursor>, postgres_pool::Error> list_events(
      timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
      const std::optional<ListCursor>& after) const = 0;
};
}  // namespace list_events

namespace tail {
class Tail {
 public:
  virtual ~Tail() = default;
  // One node's events by node sequence ascending, strictly past `after`.
  [[nodiscard]] virtual tl::expected<EventPage<TailCursor>, postgres_pool::Error> tail(
      ids::NodeId node_id, std::uint64_t limit, const std::optional<TailCursor>& after) const = 0;
};
}  // namespace tail

namespace vm_timeline {
class VmTimeline {
 public:
  virtual ~VmTimeline() = default;
  // One VM's events by (at, node id, node sequence) ascending, strictly past `after`.
  [[nodiscard]] virtual tl::expected<EventPage<VmTimelineCursor>, postgres_pool::Error> vm_timeline(
      ids::InstanceId vm_id, std::uint64_t limit,
      const std::optional<VmTimelineCursor>& after) const = 0;
};
}  // namespace vm_timeline

}  // namespace trelvon::observability_events_query_backend
