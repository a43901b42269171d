// compute_next_run: when a schedule next fires after a given instant, jitter included.
//
//   auto next = compute_next_run(definition, UtcMicros::now());
//   if (!next) log(next.error().message());
//   else if (!*next) { /* the schedule never fires */ }
//
// Pure but for the jitter, drawn from a random generator of the calling thread; any thread.
#pragma once

#include <trelvon/scheduler_core/cron_expression.hpp>
#include <trelvon/scheduler_core/definition.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::scheduler_core {

// The largest whole number of seconds an interval or a jitter delay may add; the sum must also
// stay within the range of instants (64-bit microseconds, up to about the year 294 000), so in
// practice the limit that bites is that range.
inline constexpr std::uint64_t max_offset_seconds = 9223372036854775;

struct ComputeNextRunError {
  // "the next run is beyond the representable time range"
  struct BeyondTimeRange {};
  // "cron evaluation horizon: " and the horizon error's message.
  struct Horizon {
    CronHorizonError error;
  };
  std::variant<BeyondTimeRange, Horizon> error;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

// The next run of `definition` after `after`: an interval schedule fires `after` + its period,
// a cron schedule at its next occurrence strictly after `after`; then a random delay of 0 to
// `jitter_seconds` seconds (inclusive) is added. None when the cron expression matches no
// instant at all.
[[nodiscard]] tl::expected<std::optional<UtcMicros>, ComputeNextRunError> compute_next_run(
    const ScheduleDefinition& definition, UtcMicros after);

}  // namespace trelvon::scheduler_core
