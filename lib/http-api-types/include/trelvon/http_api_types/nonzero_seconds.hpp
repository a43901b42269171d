// NonZeroSeconds: a whole number of seconds ≥ 1, used as a duration.
#pragma once

#include <trelvon/http_api_types/numbers.hpp>
#include <trelvon/http_api_types/schema.hpp>

namespace trelvon::http_api_types::nonzero_seconds {

struct NonZeroSeconds {
  std::uint64_t seconds = 1;

  // An unsigned decimal integer; 0 is refused with "seconds must be at least 1".
  [[nodiscard]] static tl::expected<NonZeroSeconds, std::string> from_query(std::string_view text);

  static std::string schema_name() { return "NonZeroSeconds"; }
  static nlohmann::ordered_json schema(Schemas&) {
    return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 1}};
  }
  friend bool operator==(const NonZeroSeconds&, const NonZeroSeconds&) = default;
};

void to_json(nlohmann::ordered_json& j, const NonZeroSeconds& s);

}  // namespace trelvon::http_api_types::nonzero_seconds
