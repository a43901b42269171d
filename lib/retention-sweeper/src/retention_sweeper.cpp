/*
 * Runs the sweep loop: each tick computes a cut-off from the wall clock, has the store delete by
 * it, then counts the deletions and refreshes the age gauge. A failure at any step ends that pass
 * alone, and the loop waits for the next tick.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/retention_sweeper/retention_sweeper.hpp>
#include <trelvon/task_kit/interval.hpp>

#include <algorithm>
#include <string>

namespace trelvon::retention_sweeper {

namespace {
const log::Logger logger{"trelvon_retention_sweeper"};
}

std::optional<timestamp::UtcMicros> cut_off(timestamp::UtcMicros now,
                                            std::chrono::nanoseconds retention) {
  // Fractions of a microsecond are dropped. A retention of 1500 ms becomes 1,500,000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(retention).count();
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now.micros, micros, &out)) return std::nullopt;
  return timestamp::UtcMicros{out};
}

void run(std::string_view name, std::chrono::nanoseconds retention,
         std::chrono::nanoseconds sweep_interval, const task_kit::CancellationToken& cancel,
         observability_store_postgres::ApplyRetention& store, const task_kit::Clock& clock) {
  // A negative retention would put the cut-off in the future and so cover fresh rows; it is
  // replaced by the longest span, about 292 years.
  if (retention < std::chrono::nanoseconds::zero()) retention = std::chrono::nanoseconds::max();
  task_kit::Interval every(std::chrono::duration_cast<task_kit::Duration>(sweep_interval),
                           task_kit::MissedTick::skip, clock);
  const std::string label(name);
  const auto deleted_rows = metrics::counter(deleted_rows_metric, {{"name", label}});
  const auto oldest_age = metrics::gauge(oldest_kept_age_metric, {{"name", label}});
  // A false result from `tick` is the one way out of the loop.
  while (every.tick(cancel)) {
    auto cut = cut_off(timestamp::UtcMicros::now(), retention);
    if (!cut) continue;
    // The steady clock keeps the duration right when the wall clock is adjusted during a sweep.
    const auto started = std::chrono::steady_clock::now();
    auto deleted = store.apply_retention(*cut);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!deleted) {
      logger.warn("retention sweep failed", {{"name", name}, {"error", deleted.error().message()}});
      continue;
    }
    // Counted before the oldest row is read, so a failure of that read does not lose the
    // deletions. The gauge then keeps its previous value.
    deleted_rows.increment(*deleted);
    logger.info("retention swept",
                {{"name", name}, {"deleted", *deleted}, {"took_ms", took.count()}});
    auto oldest = store.oldest_kept();
    if (!oldest) {
      logger.warn("reading the oldest kept row failed",
                  {{"name", name}, {"error", oldest.error().message()}});
      continue;
    }
    const auto now = timestamp::UtcMicros::now();
    // No row gives 0, and a row dated ahead of the clock is held at 0 instead of a negative age.
    const auto age_micros = *oldest ? std::max<std::int64_t>(0, now.micros - (*oldest)->micros) : 0;
    oldest_age.set(static_cast<double>(age_micros) / 1e6);
  }
}

}  // namespace trelvon::retention_sweeper
