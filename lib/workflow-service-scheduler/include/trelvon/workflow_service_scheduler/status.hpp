// ScheduleStatus: whether a schedule fires, as stored in `schedules.status`.
//
//   to_text(ScheduleStatus::paused);   // "paused"
//   status_from_text("active");        // ScheduleStatus::active
//
// Plain values; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace trelvon::workflow_service_scheduler {

enum class ScheduleStatus : bool { active, paused };

// "active" or "paused".
[[nodiscard]] std::string_view to_text(ScheduleStatus status);
// Exactly "active" or "paused" (case-sensitive, nothing trimmed); anything else is none.
[[nodiscard]] std::optional<ScheduleStatus> status_from_text(std::string_view text);

}  // namespace trelvon::workflow_service_scheduler
