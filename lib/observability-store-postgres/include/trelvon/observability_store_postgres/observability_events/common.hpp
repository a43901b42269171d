// Decoding stored observability events: the row errors and the decoders shared by the event
// and instance-state reads.
//
//   auto columns = EventColumns::find(rows);          // node_id, node_sequence, at, payload
//   auto event = decode_event(rows, 0, *columns);     // expected<StoredEvent, pg::Error>
//
// A row error travels as the PostgreSQL client's decode error whose detail is the row error's
// message ("decoding the result: node_sequence: negative position -1").
#pragma once

#include <trelvon/observability_events_payload/payload.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/postgres_pool/rows.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>

namespace trelvon::observability_store_postgres::observability_events {

struct UnexpectedKindError {
  std::string tag;
  // "kind: unexpected tag \"{tag}\"", escaped as a string literal.
  [[nodiscard]] std::string message() const;
};

struct NegativeNodeSequenceError {
  std::int64_t value = 0;
  // "node_sequence: negative position {}"
  [[nodiscard]] std::string message() const;
};

struct NegativeRunSequenceError {
  std::int64_t value = 0;
  // "run_sequence: negative position {}"
  [[nodiscard]] std::string message() const;
};

// The client's decode error carrying a row error.
template <typename RowError>
[[nodiscard]] postgres_pool::Error row_error(const RowError& e) {
  return postgres_pool::Error::decode(e.message());
}

// "The event column list" of every event read.
inline constexpr std::string_view event_columns = "node_id, node_sequence, at, kind, payload";

struct EventColumns {
  postgres_pool::Column node_id, node_sequence, at, payload;
  [[nodiscard]] static tl::expected<EventColumns, postgres_pool::Error> find(
      const postgres_pool::Rows& rows);
};

// node_id, node_sequence (negative: NegativeNodeSequenceError), at, payload; the stored kind
// plays no part.
[[nodiscard]] tl::expected<StoredEvent, postgres_pool::Error> decode_event(
    const postgres_pool::Rows& rows, std::size_t row, const EventColumns& columns);

// The kind whose tag is `text`; any other text: UnexpectedKindError.
[[nodiscard]] tl::expected<observability_events_payload::Kind, postgres_pool::Error> decode_kind(
    std::string_view text);

// Negative: NegativeRunSequenceError.
[[nodiscard]] tl::expected<std::uint64_t, postgres_pool::Error> decode_run_sequence(
    std::int64_t value);
[[nodiscard]] tl::expected<std::uint64_t, postgres_pool::Error> decode_node_sequence(
    std::int64_t value);

// An unsigned position as a `bigint` parameter, capped at the largest signed value.
[[nodiscard]] std::int64_t to_bigint(std::uint64_t value);

}  // namespace trelvon::observability_store_postgres::observability_events
