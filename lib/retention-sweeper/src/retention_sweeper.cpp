#include <trelvon/log/log.hpp>
#include <trelvon/retention_sweeper/retention_sweeper.hpp>
#include <trelvon/task_kit/interval.hpp>

namespace trelvon::retention_sweeper {

namespace {
const log::Logger logger{"trelvon_retention_sweeper"};
}

std::optional<timestamp::UtcMicros> cut_off(timestamp::UtcMicros now,
                                            std::chrono::nanoseconds retention) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(retention).count();
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now.micros, micros, &out)) return std::nullopt;
  return timestamp::UtcMicros{out};
}

void run(std::string_view name, std::chrono::nanoseconds retention,
         std::chrono::nanoseconds sweep_interval, const task_kit::CancellationToken& cancel,
         observability_store_postgres::ApplyRetention& store, const task_kit::Clock& clock) {
  if (retention < std::chrono::nanoseconds::zero()) retention = std::chrono::nanoseconds::max();
  task_kit::Interval every(std::chrono::duration_cast<task_kit::Duration>(sweep_interval),
                           task_kit::MissedTick::skip, clock);
  while (every.tick(cancel)) {
    auto cut = cut_off(timestamp::UtcMicros::now(), retention);
    if (!cut) continue;
    auto deleted = store.apply_retention(*cut);
    if (!deleted) {
      logger.warn("retention sweep failed", {{"name", name}, {"error", deleted.error().message()}});
    } else if (*deleted != 0) {
      logger.debug("retention swept", {{"name", name}, {"deleted", *deleted}});
    }
  }
}

}  // namespace trelvon::retention_sweeper
