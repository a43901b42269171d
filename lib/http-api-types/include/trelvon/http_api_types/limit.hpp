// Limit: the page size of a paged read, 1 ≤ n ≤ MAX.
//
//   query::required("limit", q.limit)       // then "limit must be within 1..=1000, got 0"
//   Limit<1000>::schema_name();              // "Limit1000"
#pragma once

#include <trelvon/http_api_types/numbers.hpp>
#include <trelvon/http_api_types/schema.hpp>

#include <fmt/format.h>

namespace trelvon::http_api_types::limit {

template <std::uint64_t Max>
struct Limit {
  static_assert(Max >= 1);
  static constexpr std::uint64_t max = Max;
  std::uint64_t value = 1;

  // Any unsigned integer; the range is checked by `validate` once the whole query is read.
  [[nodiscard]] static tl::expected<Limit, std::string> from_query(std::string_view text) {
    auto n = parse_u64(text);
    if (!n) return tl::unexpected(std::move(n.error()));
    return Limit{*n};
  }
  // "limit must be within 1..={MAX}, got {n}"
  [[nodiscard]] tl::expected<void, std::string> validate() const {
    if (value < 1 || value > Max) {
      return tl::unexpected(fmt::format("limit must be within 1..={}, got {}", Max, value));
    }
    return {};
  }

  static std::string schema_name() { return fmt::format("Limit{}", Max); }
  static nlohmann::ordered_json schema(Schemas&) {
    return {{"type", "integer"}, {"minimum", 1}, {"maximum", Max}};
  }
  friend bool operator==(const Limit&, const Limit&) = default;
};

template <std::uint64_t Max>
void to_json(nlohmann::ordered_json& j, const Limit<Max>& limit) {
  j = limit.value;
}

}  // namespace trelvon::http_api_types::limit
