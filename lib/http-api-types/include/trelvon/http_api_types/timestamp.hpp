// Timestamp: a UTC instant on the wire, as RFC 3339 text.
//
//   auto t = Timestamp::from_query("2026-12-13T16:05:37.5+01:00");  // 15:05:37.5 UTC
//   nlohmann::ordered_json j = *t;                                  // "2026-12-13T15:05:37.500Z"
//
// Instants are held in microseconds (a finer fraction is cut off) and lie within
// 1970-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z: nothing the node stores is older than
// the epoch, so an earlier instant is refused ("before 1970-01-01T00:00:00Z"), and an offset
// that moves a text past the year 9999 is refused with the timestamp range's message.
#pragma once

#include <trelvon/http_api_types/schema.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace trelvon::http_api_types::timestamp {

inline constexpr std::string_view before_epoch = "before 1970-01-01T00:00:00Z";

struct Timestamp {
  trelvon::timestamp::UtcMicros at;

  // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", 'T' and 'Z' in either case. Refusals:
  // "premature end of input", "input contains invalid characters", "input is out of range",
  // "trailing input", `before_epoch`, or the range's message.
  [[nodiscard]] static tl::expected<Timestamp, std::string> from_query(std::string_view text);
  // UTC, "Z", a fraction only when not zero, in groups of three digits.
  [[nodiscard]] std::string to_rfc3339() const;

  static std::string schema_name() { return "Timestamp"; }
  static nlohmann::ordered_json schema(Schemas&) {
    return {{"type", "string"}, {"format", "date-time"}};
  }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

void to_json(nlohmann::ordered_json& j, const Timestamp& t);

}  // namespace trelvon::http_api_types::timestamp
