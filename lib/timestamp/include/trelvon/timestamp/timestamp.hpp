// UTC instants read from outside text, and the range every such instant must lie in.
//
//   auto t = UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'000);
//   check_range(t);                  // ok: within
//   0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z t.debug();                       //
//   "9999-12-31T23:59:59.999999Z"
//
// Plain values; any thread.
#pragma once

#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <string>

namespace trelvon::timestamp {

// An instant as seconds since 1970-01-01T00:00:00Z (proleptic Gregorian calendar) and
// nanoseconds within the second.
struct UtcInstant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  [[nodiscard]] static UtcInstant from_civil(std::int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute, unsigned second,
                                             std::uint32_t nanos);
  // ISO 8601 date and time; a fraction only when the nanoseconds are not zero, in groups of three
  // digits; then "Z". Years beyond 9999 carry a sign.
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z.
// An instant as whole microseconds since 1970-01-01T00:00:00Z: the form instants take in the
// database, in schedules and in every UTC value the engine stores.
struct UtcMicros {
  std::int64_t micros = 0;

  // The system clock, truncated to microseconds.
  [[nodiscard]] static UtcMicros now();

  friend bool operator==(const UtcMicros&, const UtcMicros&) = default;
  friend auto operator<=>(const UtcMicros&, const UtcMicros&) = default;
};

[[nodiscard]] UtcInstant min_instant();
[[nodiscard]] UtcInstant max_instant();

struct TimestampRangeError {
  UtcInstant instant;
  // "the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, got {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

// The instant itself when min_instant() <= instant <= max_instant() (both inclusive).
[[nodiscard]] tl::expected<UtcInstant, TimestampRangeError> check_range(UtcInstant instant);

}  // namespace trelvon::timestamp
