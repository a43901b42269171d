// NonZeroDuration: a duration greater than zero (sleep durations, configured intervals).
//
//   auto d = NonZeroDuration::from_millis(10000);   // expected<NonZeroDuration, ZeroDurationError>
//   d->debug();                                     // "NonZeroDuration(10s)"
//   d->to_std();                                    // std::chrono::nanoseconds, saturating
//
// Whole seconds (unsigned 64-bit) and nanoseconds below one second. Plain value; any thread.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace trelvon::nonzero_duration {

struct ZeroDurationError {
  [[nodiscard]] std::string message() const { return "duration must not be zero"; }
  [[nodiscard]] std::string debug() const { return "ZeroDurationError"; }
};

class NonZeroDuration {
 public:
  // `nanos` of a second or more carry into the seconds (saturating).
  [[nodiscard]] static tl::expected<NonZeroDuration, ZeroDurationError> make(std::uint64_t secs,
                                                                             std::uint64_t nanos);
  // seconds = ms / 1000, nanoseconds = (ms mod 1000) x 1000000.
  [[nodiscard]] static tl::expected<NonZeroDuration, ZeroDurationError> from_millis(
      std::uint64_t ms);
  // Negative durations are refused like zero.
  [[nodiscard]] static tl::expected<NonZeroDuration, ZeroDurationError> from_std(
      std::chrono::nanoseconds d);

  [[nodiscard]] std::uint64_t secs() const { return secs_; }
  [[nodiscard]] std::uint32_t subsec_nanos() const { return nanos_; }
  // As a standard duration, saturating at the largest nanosecond count.
  [[nodiscard]] std::chrono::nanoseconds to_std() const;

  // The standard duration form in parentheses: NonZeroDuration(1.5s), NonZeroDuration(250ms).
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const NonZeroDuration&, const NonZeroDuration&) = default;

 private:
  NonZeroDuration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
  std::uint64_t secs_;
  std::uint32_t nanos_;
};

// The standard debug form of a duration: the largest unit that fits (s, ms, µs or ns) and the
// exact decimal fraction without trailing zeros: 10s, 1.5s, 250ms, 1.000000001s, 0ns.
[[nodiscard]] std::string duration_debug(std::uint64_t secs, std::uint32_t nanos);

}  // namespace trelvon::nonzero_duration
