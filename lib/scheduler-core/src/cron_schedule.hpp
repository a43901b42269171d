// The cron evaluator behind CronExpression: parses the six-field, seconds-first syntax and walks
// forward to the next matching second, in UTC, up to the end of the year 2100.
//
// Syntax, fields separated by runs of white space (Unicode White_Space):
//   seconds 0-59, minutes 0-59, hours 0-23, day-of-month 1-31, month 1-12 or JAN-DEC,
//   day-of-week 0-7 or SUN-SAT (0 and 7 are Sunday); names in any letter case.
// Each field is a comma-separated list of items; an item is `*`, a value, a range `a-b`
// (a <= b), or one of those followed by `/step` (step >= 1; `a/step` runs from a to the field's
// maximum). Day-of-month and day-of-week: when both fields are restricted (neither begins with
// `*`), a day matches if either matches; otherwise both must.
//
// Pure functions; any thread.
#pragma once

#include <tl/expected.hpp>

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::scheduler_core::detail {

// The pieces of `text` between runs of Unicode white space (empty pieces dropped).
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of 2101-01-01T00:00:00Z: no instant at or after it is
// produced.
inline constexpr std::int64_t horizon_end_seconds = 4133980800;

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<7> days_of_week;    // 0 = Sunday
  bool day_of_month_star = false;
  bool day_of_week_star = false;

  // The error text is the evaluator's own ("minutes field: value 60 is out of range 0-59").
  [[nodiscard]] static tl::expected<CronSchedule, std::string> parse(std::string_view text);

  // The first matching second strictly after `after_micros` (microseconds since the epoch),
  // as seconds since the epoch; none when there is none before the horizon.
  [[nodiscard]] std::optional<std::int64_t> next_after(std::int64_t after_micros) const;
};

}  // namespace trelvon::scheduler_core::detail
