/*
 * Converts schedule definitions and statuses between their wire and stored forms, turns instants
 * into wire time, and words the errors. Both definition conversions check the range before casting
 * between signed wire integers and unsigned stored ones, so the cast cannot change a value.
 * to_stored also enforces the schedule limits and returns the first fault it meets; to_wire checks
 * only the fit, so a stored interval of 0 or of more than 100 years still goes out.
 */
#include <trelvon/scheduler_convert_proto/convert.hpp>

#include <trelvon/proto/messages.pb.h>

#include <fmt/format.h>

#include <limits>

namespace trelvon::scheduler_convert_proto {
namespace {

// Merges several lambdas into one visitor. The using line puts their call operators into one
// overload set, so std::visit picks by alternative, and an error alternative without a lambda
// fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// 2^63 - 1, held as unsigned so that it compares with stored values without mixing signs.
constexpr auto wire_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::string ScheduleDefinitionError::message() const {
  return std::visit(
      overloaded{
          [](const NoSchedule&) {
            return std::string("the schedule definition has no cron expression or interval");
          },
          [](const NonPositiveInterval& e) {
            return fmt::format("interval must be positive, got {}", e.value);
          },
          [](const InvalidCron& e) { return fmt::format("invalid cron expression: {}", e.reason); },
          [](const NegativeJitter& e) {
            return fmt::format("jitter must be non-negative, got {}", e.value);
          },
          [](const IntervalTooLong& e) {
            return fmt::format("interval must be at most {} seconds (100 years), got {}",
                               max_schedule_seconds, e.value);
          },
          [](const JitterTooLong& e) {
            return fmt::format("jitter must be at most {} seconds (100 years), got {}",
                               max_schedule_seconds, e.value);
          },
      },
      error);
}

std::string WireScheduleDefinitionError::message() const {
  return std::visit(overloaded{
                        [](const Interval& e) {
                          return fmt::format("interval {} does not fit the wire field", e.value);
                        },
                        [](const Jitter& e) {
                          return fmt::format("jitter {} does not fit the wire field", e.value);
                        },
                    },
                    error);
}

WireTime wire_time(timestamp::UtcMicros at) {
  std::int64_t seconds = at.micros / 1'000'000;
  std::int64_t micros = at.micros % 1'000'000;
  // Division truncates toward zero, so an instant before the epoch can leave a negative remainder.
  // Borrowing a second mends it: -1 gives 0 seconds and -1 micros, which become -1 and 999999.
  if (micros < 0) {
    micros += 1'000'000;
    seconds -= 1;
  }
  // At most 999999 * 1000 = 999999000, which fits 32 bits.
  return WireTime{seconds, static_cast<std::int32_t>(micros * 1000)};
}

tl::expected<ScheduleDefinition, ScheduleDefinitionError> Converter::to_stored(
    const messages::ScheduleDefinition& wire) {
  using E = ScheduleDefinitionError;
  ScheduleDefinition out;
  // The interval and the cron text share a oneof, which remembers that a member was set even to 0
  // or to an empty text; an interval of 0 is therefore refused as not positive, not as missing.
  switch (wire.schedule_case()) {
    case messages::ScheduleDefinition::kIntervalSeconds:
      // Must come before the cast below, which would turn -5 into 18446744073709551611.
      if (wire.interval_seconds() <= 0) {
        return tl::unexpected(E{E::NonPositiveInterval{wire.interval_seconds()}});
      }
      if (wire.interval_seconds() > max_schedule_seconds) {
        return tl::unexpected(E{E::IntervalTooLong{wire.interval_seconds()}});
      }
      out.schedule.value =
          scheduler_core::IntervalSeconds{static_cast<std::uint64_t>(wire.interval_seconds())};
      break;
    case messages::ScheduleDefinition::kCron: {
      auto parsed = scheduler_core::CronExpression::parse(wire.cron());
      if (!parsed) return tl::unexpected(E{E::InvalidCron{parsed.error().message()}});
      out.schedule.value = std::move(*parsed);
      break;
    }
    default:
      return tl::unexpected(E{E::NoSchedule{}});
  }
  // Checked after the schedule, so interval 0 with jitter -1 reports the interval.
  if (wire.jitter_seconds() < 0) return tl::unexpected(E{E::NegativeJitter{wire.jitter_seconds()}});
  if (wire.jitter_seconds() > max_schedule_seconds) {
    return tl::unexpected(E{E::JitterTooLong{wire.jitter_seconds()}});
  }
  out.jitter_seconds = static_cast<std::uint64_t>(wire.jitter_seconds());
  out.allow_duplicate = wire.allow_duplicate();
  return out;
}

tl::expected<void, WireScheduleDefinitionError> Converter::to_wire(
    const ScheduleDefinition& stored, messages::ScheduleDefinition& out) {
  using E = WireScheduleDefinitionError;
  // Drops what an earlier use left behind. A refused jitter returns with the schedule already set,
  // so out is meaningful only on success.
  out.Clear();
  if (const auto* cron = std::get_if<scheduler_core::CronExpression>(&stored.schedule.value)) {
    out.set_cron(cron->text());
  } else {
    const std::uint64_t n = std::get<scheduler_core::IntervalSeconds>(stored.schedule.value).value;
    if (n > wire_max) return tl::unexpected(E{E::Interval{n}});
    out.set_interval_seconds(static_cast<std::int64_t>(n));
  }
  if (stored.jitter_seconds > wire_max) return tl::unexpected(E{E::Jitter{stored.jitter_seconds}});
  out.set_jitter_seconds(static_cast<std::int64_t>(stored.jitter_seconds));
  out.set_allow_duplicate(stored.allow_duplicate);
  return {};
}

tl::expected<ScheduleStatus, UnspecifiedScheduleStatusError> Converter::status_from_wire(
    int status) {
  if (status == 1) return ScheduleStatus::active;
  if (status == 2) return ScheduleStatus::paused;
  return tl::unexpected(UnspecifiedScheduleStatusError{});
}

int Converter::status_to_wire(ScheduleStatus status) {
  // Every status but active becomes 2, so a further status would need its own number here and in
  // status_from_wire.
  return status == ScheduleStatus::active ? 1 : 2;
}

}  // namespace trelvon::scheduler_convert_proto
