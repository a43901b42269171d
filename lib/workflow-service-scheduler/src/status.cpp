/*
 * Converts a schedule status to its stored text and back; both directions must use the same
 * spellings, or a written status would not read back.
 */
#include <trelvon/workflow_service_scheduler/status.hpp>

namespace trelvon::workflow_service_scheduler {

std::string_view to_text(ScheduleStatus status) {
  return status == ScheduleStatus::active ? "active" : "paused";
}

std::optional<ScheduleStatus> status_from_text(std::string_view text) {
  if (text == "active") return ScheduleStatus::active;
  if (text == "paused") return ScheduleStatus::paused;
  return std::nullopt;
}

}  // namespace trelvon::workflow_service_scheduler
