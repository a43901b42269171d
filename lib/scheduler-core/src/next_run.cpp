/*
 * Computes the next run by finding a base instant, from the interval or the cron expression, and
 * then adding a random delay. Both additions of seconds go through one checked helper, so a sum
 * past the last representable instant becomes an error rather than wrapping. An expression that
 * never matches leaves early with an empty optional, before jitter is considered.
 */
#include <trelvon/scheduler_core/next_run.hpp>

#include <fmt/format.h>

#include <limits>
#include <random>

namespace trelvon::scheduler_core {
namespace {

constexpr std::int64_t micros_per_second = 1'000'000;

using Result = tl::expected<std::optional<UtcMicros>, ComputeNextRunError>;

tl::unexpected<ComputeNextRunError> beyond_time_range() {
  return tl::unexpected(ComputeNextRunError{ComputeNextRunError::BeyondTimeRange{}});
}

// `base` + `seconds`, or none when the offset is past the limit or the sum leaves the range of
// instants (64-bit microseconds, about 292 000 years either side of 1970).
std::optional<UtcMicros> add_seconds(UtcMicros base, std::uint64_t seconds) {
  if (seconds > max_offset_seconds) return std::nullopt;
  // 128 bits are needed: at the limit the product is about 9.2e21, far beyond 64 bits.
  const __int128 sum =
      static_cast<__int128>(base.micros) + static_cast<__int128>(seconds) * micros_per_second;
  // Only the upper end needs a check, since an unsigned offset never moves the instant back.
  if (sum > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return UtcMicros{static_cast<std::int64_t>(sum)};
}

std::uint64_t draw_jitter(std::uint64_t bound) {
  // Seeded once per thread, at its first draw, so threads share no generator state and need no
  // lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>{0, bound}(generator);
}

}  // namespace

std::string ComputeNextRunError::message() const {
  if (std::holds_alternative<BeyondTimeRange>(error)) {
    return "the next run is beyond the representable time range";
  }
  return "cron evaluation horizon: " + std::get<Horizon>(error).error.message();
}

std::vector<std::string> ComputeNextRunError::causes() const {
  if (const auto* h = std::get_if<Horizon>(&error)) return {h->error.message()};
  return {};
}

std::string ComputeNextRunError::debug() const {
  if (std::holds_alternative<BeyondTimeRange>(error)) return "BeyondTimeRange";
  return fmt::format("Horizon({})", std::get<Horizon>(error).error.debug());
}

Result compute_next_run(const ScheduleDefinition& definition, UtcMicros after) {
  UtcMicros base;
  if (const auto* interval = std::get_if<IntervalSeconds>(&definition.schedule.value)) {
    auto sum = add_seconds(after, interval->value);
    if (!sum) return beyond_time_range();
    base = *sum;
  } else {
    const auto& cron = std::get<CronExpression>(definition.schedule.value);
    auto next = cron.next_occurrence_after(after);
    if (!next) {
      return tl::unexpected(
          ComputeNextRunError{ComputeNextRunError::Horizon{std::move(next.error())}});
    }
    if (!*next) return std::optional<UtcMicros>{};
    base = **next;
  }
  if (definition.jitter_seconds == 0) return base;
  const std::uint64_t delay = draw_jitter(definition.jitter_seconds);
  if (delay == 0) return base;
  // The base fits but the delay may still push it past the end, so whether this fails can depend
  // on the draw.
  auto jittered = add_seconds(base, delay);
  if (!jittered) return beyond_time_range();
  return *jittered;
}

}  // namespace trelvon::scheduler_core
