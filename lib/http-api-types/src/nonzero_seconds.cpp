/*
 * Reads a positive count of seconds from query text and writes it to JSON as a number.
 */
#include <trelvon/http_api_types/nonzero_seconds.hpp>

namespace trelvon::http_api_types::nonzero_seconds {

tl::expected<NonZeroSeconds, std::string> NonZeroSeconds::from_query(std::string_view text) {
  auto n = parse_u64(text);
  if (!n) return tl::unexpected(std::move(n.error()));
  // Texts such as "+0" and "000" also end here.
  if (*n == 0) return tl::unexpected(std::string("seconds must be at least 1"));
  return NonZeroSeconds{*n};
}

void to_json(nlohmann::ordered_json& j, const NonZeroSeconds& s) {
  j = s.seconds;
}

}  // namespace trelvon::http_api_types::nonzero_seconds
