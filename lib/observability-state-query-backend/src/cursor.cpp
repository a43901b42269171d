/*
 * Turns an outcome kind into its text, and a list position into a cursor string and back; a cursor
 * that doesn't parse comes back whole in the error.
 */
#include <trelvon/observability_state_query_backend/query.hpp>

namespace trelvon::observability_state_query_backend {

std::string_view outcome_kind_text(OutcomeKind kind) {
  return kind == OutcomeKind::complete ? "complete" : "unhandled_exception";
}

std::string InstanceCursor::encode() const {
  return cursor_core::encode_micros(last_at) + "/" + vm_id.to_string();
}

tl::expected<InstanceCursor, ParseCursorError> InstanceCursor::decode(std::string_view text) {
  const auto fail = [&] { return tl::unexpected(ParseCursorError{std::string(text)}); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto last_at = cursor_core::decode_micros(text.substr(0, slash));
  if (!last_at) return fail();
  // A second slash stays in this part, so `0/{id}/5` fails here as an id.
  auto vm_id = cursor_core::decode_id<ids::InstanceId>(text.substr(slash + 1));
  if (!vm_id) return fail();
  return InstanceCursor{*last_at, *vm_id};
}

}  // namespace trelvon::observability_state_query_backend
