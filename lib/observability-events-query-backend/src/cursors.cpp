/*
 * Turns cursors into text and back. List and timeline cursors share one three-part form, time,
 * node id and node sequence joined by "/", and differ only in the type wrapped around the
 * position; a tail cursor is a single number.
 */
#include <trelvon/observability_events_query_backend/query.hpp>

namespace trelvon::observability_events_query_backend {

std::string encode_event_position(const EventPosition& position) {
  return cursor_core::encode_micros(position.at) + "/" + position.node_id.to_string() + "/" +
         cursor_core::encode_i64(position.node_sequence);
}

tl::expected<EventPosition, ParseCursorError> decode_event_position(std::string_view text) {
  // Whichever part is at fault, the error carries the whole input text, not the failing piece.
  const auto fail = [&] { return tl::unexpected(ParseCursorError{std::string(text)}); };
  const auto first = text.find('/');
  if (first == std::string_view::npos) return fail();
  const auto second = text.find('/', first + 1);
  if (second == std::string_view::npos) return fail();
  auto at = cursor_core::decode_micros(text.substr(0, first));
  if (!at) return fail();
  // The length leaves out both slashes: for "0/<36-character id>/5" they are at 1 and 38, giving
  // 38 - 1 - 1 = 36.
  auto node_id = cursor_core::decode_id<ids::NodeId>(text.substr(first + 1, second - first - 1));
  if (!node_id) return fail();
  auto sequence = cursor_core::decode_i64(text.substr(second + 1));
  if (!sequence) return fail();
  return EventPosition{*at, *node_id, *sequence};
}

tl::expected<ListCursor, ParseCursorError> ListCursor::decode(std::string_view text) {
  return decode_event_position(text).map([](EventPosition p) { return ListCursor{p}; });
}

tl::expected<VmTimelineCursor, ParseCursorError> VmTimelineCursor::decode(std::string_view text) {
  return decode_event_position(text).map([](EventPosition p) { return VmTimelineCursor{p}; });
}

tl::expected<TailCursor, ParseCursorError> TailCursor::decode(std::string_view text) {
  auto sequence = cursor_core::decode_i64(text);
  if (!sequence) return tl::unexpected(ParseCursorError{std::string(text)});
  return TailCursor{*sequence};
}

}  // namespace trelvon::observability_events_query_backend
