/*
 * Decodes rows of an event query into stored events and turns values that do not fit into row
 * errors. EventColumns::find checks column names and types once per result, and decode_event then
 * uses those positions for each row. The sequence and kind decoders stand apart because instance
 * rows need the same checks. to_bigint serves the other direction, for values bound into
 * statements.
 */
#include <trelvon/debug_form/debug_form.hpp>
#include <trelvon/observability_store_postgres/observability_events/common.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace trelvon::observability_store_postgres::observability_events {

namespace pg = postgres_pool;
namespace oep = observability_events_payload;

std::string UnexpectedKindError::message() const {
  return "kind: unexpected tag " + debug_form::quoted(tag);
}

std::string NegativeNodeSequenceError::message() const {
  return fmt::format("node_sequence: negative position {}", value);
}

std::string NegativeRunSequenceError::message() const {
  return fmt::format("run_sequence: negative position {}", value);
}

// Clamps instead of wrapping, since PostgreSQL's bigint is signed: 2^63 becomes
// 9223372036854775807, where a plain cast would give a negative number.
std::int64_t to_bigint(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, max));
}

tl::expected<EventColumns, pg::Error> EventColumns::find(const pg::Rows& rows) {
  auto node_id = rows.column("node_id", pg::oid::uuid);
  if (!node_id) return tl::unexpected(node_id.error());
  auto node_sequence = rows.column("node_sequence", pg::oid::int8);
  if (!node_sequence) return tl::unexpected(node_sequence.error());
  auto at = rows.column("at", pg::oid::timestamptz);
  if (!at) return tl::unexpected(at.error());
  auto payload = rows.column("payload", pg::oid::jsonb);
  if (!payload) return tl::unexpected(payload.error());
  return EventColumns{*node_id, *node_sequence, *at, *payload};
}

// The sign is checked before the cast, because -1 would otherwise become 18446744073709551615 and
// pass as a valid position.
tl::expected<std::uint64_t, pg::Error> decode_node_sequence(std::int64_t value) {
  if (value < 0) return tl::unexpected(row_error(NegativeNodeSequenceError{value}));
  return static_cast<std::uint64_t>(value);
}

tl::expected<std::uint64_t, pg::Error> decode_run_sequence(std::int64_t value) {
  if (value < 0) return tl::unexpected(row_error(NegativeRunSequenceError{value}));
  return static_cast<std::uint64_t>(value);
}

tl::expected<oep::Kind, pg::Error> decode_kind(std::string_view text) {
  auto kind = oep::Kind::from_tag(text);
  if (!kind) return tl::unexpected(row_error(UnexpectedKindError{std::string(text)}));
  return *kind;
}

// `columns` must come from EventColumns::find on the same `rows`. The first value that fails ends
// the decoding, so one error is reported per row. The selected kind column is not read here; the
// payload text alone supplies the event's content.
tl::expected<StoredEvent, pg::Error> decode_event(const pg::Rows& rows, std::size_t row,
                                                  const EventColumns& columns) {
  auto uuid = rows.uuid(row, columns.node_id);
  if (!uuid) return tl::unexpected(uuid.error());
  auto node_id = ids::NodeId::from_uuid(*uuid);
  if (!node_id) return tl::unexpected(pg::Error::decode("node_id: " + node_id.error().message()));
  auto raw_sequence = rows.int8(row, columns.node_sequence);
  if (!raw_sequence) return tl::unexpected(raw_sequence.error());
  auto sequence = decode_node_sequence(*raw_sequence);
  if (!sequence) return tl::unexpected(sequence.error());
  auto at = rows.timestamptz(row, columns.at);
  if (!at) return tl::unexpected(at.error());
  auto text = rows.jsonb(row, columns.payload);
  if (!text) return tl::unexpected(text.error());
  auto payload = oep::from_json_text(*text);
  if (!payload) return tl::unexpected(pg::Error::decode("payload: " + payload.error().message()));
  return StoredEvent{*node_id, *sequence, *at, std::move(*payload)};
}

}  // namespace trelvon::observability_store_postgres::observability_events
