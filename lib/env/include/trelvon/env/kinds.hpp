// Value kinds of the environment reader: how one setting's text becomes a value.
#pragma once

#include <trelvon/secret_string/secret_string.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::env {

// A value kind's rejection; `text` is what the user sees after "unable to parse: ".
struct ParseError {
  std::string text;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Decimal digits with an optional leading '+', leading zeros allowed, value 1..max.
// Texts: "cannot parse integer from empty string", "invalid digit found in string" (for a text
// that is not all digits, however many digits it has), "number would be zero for non-zero
// type", and above the largest "{text} is more than the largest it takes, {max}".
struct PositiveU32 {
  using value_type = std::uint32_t;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};
struct PositiveU64 {
  using value_type = std::uint64_t;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// A count of 1 to `max`; larger: "{text} is more than the largest it takes, {max}".
tl::expected<std::uint64_t, ParseError> parse_count_at_most(std::string_view text,
                                                            std::uint64_t max);
// A count of `min` to `max`; smaller: "{text} is less than the smallest it takes, {min}".
tl::expected<std::uint64_t, ParseError> parse_count_within(std::string_view text, std::uint64_t min,
                                                           std::uint64_t max);
template <std::uint64_t Max>
struct PositiveAtMost {
  using value_type = std::uint64_t;
  static constexpr std::uint64_t max = Max;
  static tl::expected<value_type, ParseError> parse(std::string_view text) {
    return parse_count_at_most(text, Max);
  }
};

// Durations are positive integers of milliseconds or nanoseconds. The largest configurable
// duration is `max_duration` (about 292 years, the range of 64-bit nanoseconds): larger
// values saturate to it instead of wrapping.
using Duration = std::chrono::nanoseconds;
inline constexpr Duration max_duration = Duration::max();

struct DurationMs {
  using value_type = Duration;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};
// Milliseconds of a statement time-out the server enforces: 1,000 (a shorter one ends the
// program's own first statements) to 2,147,483,647 (about 24.8 days, the most the server takes).
// Larger: "{text} ms is more than the largest the server takes, 2147483647 ms"; smaller: "{text}
// ms is less than the smallest it takes, 1000 ms".
struct ServerDurationMs {
  using value_type = Duration;
  static constexpr std::uint64_t min_ms = 1'000;
  static constexpr std::uint64_t max_ms = 2'147'483'647;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};
struct DurationNs {
  using value_type = Duration;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// The largest most duration settings take: a lifetime, a time-out or a retention is at most a
// day (or a year), a poll or sweep interval at most an hour or a minute, a batch delay at most a
// second. Beyond these a setting only stops its part of the program from ever acting.
inline constexpr std::uint64_t second_ms = 1'000;
inline constexpr std::uint64_t minute_ms = 60 * second_ms;
inline constexpr std::uint64_t hour_ms = 60 * minute_ms;
inline constexpr std::uint64_t day_ms = 24 * hour_ms;
inline constexpr std::uint64_t year_ms = 365 * day_ms;

// Milliseconds from `Min` to `Max`. Larger: "{text} ms is more than the largest it takes, {Max}
// ms"; smaller: "{text} ms is less than the smallest it takes, {Min} ms".
tl::expected<Duration, ParseError> parse_ms_within(std::string_view text, std::uint64_t min_ms,
                                                   std::uint64_t max_ms);
template <std::uint64_t Max, std::uint64_t Min = 1>
struct DurationMsAtMost {
  using value_type = Duration;
  static constexpr std::uint64_t min_ms = Min;
  static constexpr std::uint64_t max_ms = Max;
  static tl::expected<value_type, ParseError> parse(std::string_view text) {
    return parse_ms_within(text, Min, Max);
  }
};
// Nanoseconds from 1 to `Max`; larger: "{text} ns is more than the largest it takes, {Max} ns".
tl::expected<Duration, ParseError> parse_ns_at_most(std::string_view text, std::uint64_t max_ns);
template <std::uint64_t Max>
struct DurationNsAtMost {
  using value_type = Duration;
  static constexpr std::uint64_t max_ns = Max;
  static tl::expected<value_type, ParseError> parse(std::string_view text) {
    return parse_ns_at_most(text, Max);
  }
};

// An IPv4 address, ':' and a port, or an IPv6 address in brackets, ':' and a port.
struct SocketAddr {
  enum class Family : std::uint8_t { v4, v6 };
  Family family;
  std::string ip;  // without brackets
  std::uint16_t port;

  // "127.0.0.1:24118" or "[::1]:24118"
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};
struct SocketAddrKind {
  using value_type = SocketAddr;
  // Text: "invalid socket address syntax".
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// Exactly "true" or "false". Text: "provided string was not `true` or `false`".
struct Bool {
  using value_type = bool;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// A boolean that never fails: the text is trimmed of surrounding whitespace and lowered (ASCII
// letters); "", "false", "no" and "0" are false, every other text is true.
struct PermissiveBool {
  using value_type = bool;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// Any text, kept verbatim.
struct Secret {
  using value_type = secret_string::SecretString;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

// Any text but the empty one, kept verbatim (a database URL). Text: "empty string".
struct NonEmptySecret {
  using value_type = secret_string::SecretString;
  static tl::expected<value_type, ParseError> parse(std::string_view text);
};

}  // namespace trelvon::env
