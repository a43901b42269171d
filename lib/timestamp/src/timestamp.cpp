/*
 * Builds instants from calendar fields, prints them, checks them against the accepted range and
 * reads the system clock. Formatting splits the seconds into a day and a time of day and leaves
 * the calendar work to the civil-date functions. The two bounds are built by the same constructor
 * as other instants, so the range check and its error text share one definition.
 */
#include <trelvon/timestamp/timestamp.hpp>

#include <trelvon/timestamp/civil.hpp>

#include <chrono>

#include <fmt/format.h>

namespace trelvon::timestamp {

UtcInstant UtcInstant::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                  unsigned minute, unsigned second, std::uint32_t nanos) {
  return {days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

std::string UtcInstant::debug() const {
  // Flooring keeps the time of day in 0..86399 before 1970: -1 second gives day -1 and second
  // 86399, printed as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(unix_seconds, 86400);
  const std::int64_t secs = unix_seconds - days * 86400;
  const CivilDate c = civil_from_days(days);
  std::string out;
  if (c.year > 9999) {
    out = fmt::format("+{}", c.year);
  } else if (c.year < 0) {
    // The sign is written apart because a width of 4 would count it: year -1 must print as
    // "-0001", not "-001".
    out = fmt::format("-{:04}", -c.year);
  } else {
    out = fmt::format("{:04}", c.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, secs / 3600, secs / 60 % 60,
                     secs % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

UtcInstant min_instant() {
  return UtcInstant::from_civil(0, 1, 1, 0, 0, 0, 0);
}
UtcInstant max_instant() {
  return UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'000);
}

std::string TimestampRangeError::message() const {
  return fmt::format("the instant must be within {}..={}, got {}", min_instant().debug(),
                     max_instant().debug(), instant.debug());
}

std::string TimestampRangeError::debug() const {
  return "TimestampRangeError(" + instant.debug() + ")";
}

tl::expected<UtcInstant, TimestampRangeError> check_range(UtcInstant instant) {
  // Seconds compare before nanoseconds, so one nanosecond past the maximum, 999'999'001, is
  // already refused.
  if (instant < min_instant() || instant > max_instant()) {
    return tl::unexpected(TimestampRangeError{instant});
  }
  return instant;
}

UtcMicros UtcMicros::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return UtcMicros{std::chrono::duration_cast<std::chrono::microseconds>(since).count()};
}

}  // namespace trelvon::timestamp
