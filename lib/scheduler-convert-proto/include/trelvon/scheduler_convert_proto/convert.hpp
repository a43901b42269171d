// Conversions between the protobuf schedule messages and the stored schedule types.
//
//   auto stored = Converter::to_stored(request.schedule());    // ScheduleDefinitionError
//   messages::ScheduleDefinition wire;
//   auto ok = Converter::to_wire(stored, wire);                // WireScheduleDefinitionError
//   auto status = Converter::status_from_wire(request.status());
//   auto [seconds, nanos] = wire_time(next_run_at);
//
// Messages (exact):
//   ScheduleDefinitionError: "the schedule definition has no cron expression or interval",
//     "interval must be positive, got {}", "interval must be at most 3155760000 seconds (100
//     years), got {}", "invalid cron expression: {}" (the parser's text), "jitter must be
//     non-negative, got {}", "jitter must be at most 3155760000 seconds (100 years), got {}"
//   WireScheduleDefinitionError: "interval {} does not fit the wire field",
//     "jitter {} does not fit the wire field"
//   UnspecifiedScheduleStatusError: "schedule status is unspecified"
//
// Pure functions; any thread.
#pragma once

#include <trelvon/proto/fwd.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/timestamp/timestamp.hpp>
#include <trelvon/workflow_service_scheduler/status.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace trelvon::scheduler_convert_proto {

using scheduler_core::ScheduleDefinition;
using workflow_service_scheduler::ScheduleStatus;

// The longest interval and the largest jitter a schedule may have: 100 years of 365.25 days. A
// schedule's runs are planned from the present, so anything longer only plans a first run in
// an unreachable year.
inline constexpr std::int64_t max_schedule_seconds = 3'155'760'000;

struct ScheduleDefinitionError {
  struct NoSchedule {};
  struct IntervalTooLong {
    std::int64_t value = 0;
  };
  struct JitterTooLong {
    std::int64_t value = 0;
  };
  struct NonPositiveInterval {
    std::int64_t value = 0;
  };
  struct InvalidCron {
    std::string reason;
  };
  struct NegativeJitter {
    std::int64_t value = 0;
  };
  std::variant<NoSchedule, NonPositiveInterval, InvalidCron, NegativeJitter, IntervalTooLong,
               JitterTooLong>
      error;

  [[nodiscard]] std::string message() const;
};

struct WireScheduleDefinitionError {
  struct Interval {
    std::uint64_t value = 0;
  };
  struct Jitter {
    std::uint64_t value = 0;
  };
  std::variant<Interval, Jitter> error;

  [[nodiscard]] std::string message() const;
};

struct UnspecifiedScheduleStatusError {
  [[nodiscard]] std::string message() const { return "schedule status is unspecified"; }
};

// Seconds and nanoseconds since the Unix epoch (nanos in [0, 1e9)), as in a protobuf Timestamp.
struct WireTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const WireTime&, const WireTime&) = default;
};
[[nodiscard]] WireTime wire_time(timestamp::UtcMicros at);

struct Converter {
  [[nodiscard]] static tl::expected<ScheduleDefinition, ScheduleDefinitionError> to_stored(
      const messages::ScheduleDefinition& wire);
  // Fills `out` (cleared first).
  [[nodiscard]] static tl::expected<void, WireScheduleDefinitionError> to_wire(
      const ScheduleDefinition& stored, messages::ScheduleDefinition& out);
  // 1: active, 2: paused; any other number is unspecified.
  [[nodiscard]] static tl::expected<ScheduleStatus, UnspecifiedScheduleStatusError>
  status_from_wire(int status);
  // active: 1, paused: 2.
  [[nodiscard]] static int status_to_wire(ScheduleStatus status);
};

}  // namespace trelvon::scheduler_convert_proto
