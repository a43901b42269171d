/*
 * Polls for due schedules in a loop and hands the usable rows to one registration statement per
 * batch. run() owns the set of skipped occurrences and lends it to process_due_batch, which adds
 * each row it cannot use; run() then filters the next poll by that set and widens the poll by its
 * size. try_again tells retryable store failures from fatal ones, and only the fatal ones leave
 * the loop as an error.
 */
#include <trelvon/scheduler/scheduler.hpp>

#include <trelvon/ids/ids.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/scheduler_core/next_run.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace trelvon::scheduler {
namespace {

const log::Logger logger{"trelvon_scheduler"};

// A statement that gave up waiting (a lock held elsewhere past the pool's lock timeout, or an
// answer past its time limit), or that the server rolled back as the loser of a deadlock or a
// serialization conflict (an operator's bulk UPDATE of the schedules), wrote nothing: the loop
// tries again after its pause.
bool try_again(const backend_postgres::Error& error) {
  if (error.gave_up_waiting()) return true;
  const auto* failure = error.get<backend_postgres::DatabaseFailure>();
  if (failure == nullptr || failure->error.kind() != postgres_pool::Error::Kind::server) {
    return false;
  }
  // PostgreSQL's codes for a detected deadlock and for a serialization failure. Both mean that the
  // transaction was rolled back, so running it again cannot apply it twice.
  const std::string& state = failure->error.sqlstate();
  return state == "40P01" || state == "40001";
}

void gave_up(const char* statement, const backend_postgres::Error& error) {
  logger.warn(error.gave_up_waiting()
                  ? "scheduler statement gave up waiting; trying again after the pause"
                  : "scheduler statement lost a conflict with another transaction; trying again "
                    "after the pause",
              {{"statement", statement}, {"error", error.message()}});
}

using scheduler_core::ScheduleDefinition;

}  // namespace

bool SkippedOccurrences::contains(const DueSchedule& row) const {
  auto it = by_name_.find(row.schedule_name);
  return it != by_name_.end() && it->second.next_run_at == row.next_run_at &&
         it->second.definition == row.definition;
}

void SkippedOccurrences::insert(const DueSchedule& row) {
  // A schedule has one entry at most, its latest skipped occurrence, so size() grows with the
  // number of bad schedules and not with time.
  by_name_.insert_or_assign(row.schedule_name, Occurrence{row.next_run_at, row.definition});
}

void SkippedOccurrences::retain(std::span<const DueSchedule> rows) {
  std::map<std::string, Occurrence, std::less<>> kept;
  for (const DueSchedule& row : rows) {
    // at() finds its entry because contains() has just matched the name; due rows that were never
    // skipped are not added.
    if (contains(row)) kept.insert_or_assign(row.schedule_name, by_name_.at(row.schedule_name));
  }
  by_name_ = std::move(kept);
}

tl::expected<BatchReport, Error> process_due_batch(const Backend& backend,
                                                   std::span<const DueSchedule> rows, UtcMicros now,
                                                   SkippedOccurrences& skipped) {
  static const vm_codec_msgpack::MsgPackCodec codec;
  BatchReport report;
  std::vector<ScheduleSpawnItem> items;
  items.reserve(rows.size());
  for (const DueSchedule& row : rows) {
    auto definition = codec.decode<ScheduleDefinition>(row.definition);
    if (!definition) {
      logger.warn("undecodable schedule definition; skipping the row",
                  {{"schedule_name", row.schedule_name}, {"err", definition.error().debug()}});
      // Remembered at once, before the statement runs: even if the registration then fails, the
      // row is not logged again on the next try.
      skipped.insert(row);
      ++report.skipped;
      continue;
    }
    auto next = scheduler_core::compute_next_run(*definition, now);
    if (!next) {
      logger.warn("no producible next run; skipping the row",
                  {{"schedule_name", row.schedule_name}, {"err", next.error().debug()}});
      skipped.insert(row);
      ++report.skipped;
      continue;
    }
    if (!*next) {
      logger.warn("schedule definition has no occurrences; skipping the row",
                  {{"schedule_name", row.schedule_name}});
      skipped.insert(row);
      ++report.skipped;
      continue;
    }
    // Skipped rows leave no gap here, so the results line up with items and not with rows.
    items.push_back(ScheduleSpawnItem{.schedule_name = row.schedule_name,
                                      .expected_next_run_at = row.next_run_at,
                                      .vm_id = ids::InstanceId::new_uuid_v7(),
                                      .new_next_run_at = **next,
                                      .check_overlap = !definition->allow_duplicate});
  }
  // registered stays 0 for a batch of nothing but unusable rows, and run() then pauses instead of
  // polling at once.
  if (items.empty()) return report;

  auto results = backend.register_scheduled_vm_runtimes(items);
  if (!results) return tl::unexpected(Error(Error::Register{std::move(results).error()}));
  // Counts blocked and unmatched items too: a full batch makes run() poll again even when none of
  // it spawned.
  report.registered = items.size();
  for (std::size_t i = 0; i < items.size() && i < results->size(); ++i) {
    const std::string& name = items[i].schedule_name;
    switch ((*results)[i]) {
      case SpawnResult::spawned:
        ++report.spawned;
        logger.debug("spawned a scheduled VM runtime", {{"schedule_name", name}});
        break;
      case SpawnResult::blocked:
        ++report.blocked;
        logger.info("previous instance still running; skipped this occurrence",
                    {{"schedule_name", name}});
        break;
      case SpawnResult::not_matched:
        ++report.not_matched;
        logger.debug("another registrar took this occurrence; nothing to do",
                     {{"schedule_name", name}});
        break;
    }
  }
  return report;
}

tl::expected<void, Error> run(const Params& params, const task_kit::CancellationToken& stop) {
  // With a batch size of 0 the fresh list below could never take a row, and nothing would ever be
  // started.
  const std::uint32_t batch_max = std::max<std::uint32_t>(params.batch_max, 1);
  const auto pause = std::chrono::duration_cast<task_kit::Duration>(params.poll_interval);
  SkippedOccurrences skipped;
  while (!stop.is_cancelled()) {
    const UtcMicros now = params.utc_now();
    // Remembered rows come back with the poll; widening it by their number keeps a full batch
    // of fresh rows within reach behind them.
    const auto limit = static_cast<std::int64_t>(batch_max) +
                       static_cast<std::int64_t>(std::min<std::size_t>(
                           skipped.size(), std::numeric_limits<std::int32_t>::max()));
    // With batch_max 64 and 3 remembered rows the limit is 67, so 64 new rows can still follow
    // those 3.
    auto rows = params.backend->poll_due_schedules(now, limit);
    if (!rows && try_again(rows.error())) {
      gave_up("poll", rows.error());
      if (!task_kit::sleep_for(pause, stop, *params.clock)) break;
      continue;
    }
    if (!rows) return tl::unexpected(Error(Error::Poll{std::move(rows).error()}));
    // A poll that filled its limit may have cut off remembered rows; forgetting those would log
    // them again when they next appear.
    if (rows->size() < static_cast<std::size_t>(limit)) {
      // Every due row was returned: forget the occurrences that are no longer due as they were.
      skipped.retain(*rows);
    }
    std::vector<DueSchedule> fresh;
    for (DueSchedule& row : *rows) {
      // Remembered rows may have changed or gone, leaving more than batch_max fresh ones; the
      // surplus stays due and comes with a later poll.
      if (fresh.size() < batch_max && !skipped.contains(row)) fresh.push_back(std::move(row));
    }

    bool again = false;
    if (!fresh.empty()) {
      auto report = process_due_batch(*params.backend, fresh, now, skipped);
      const Error::Register* failed = report ? nullptr : report.error().get<Error::Register>();
      if (failed != nullptr && try_again(failed->error)) {
        // Nothing of the batch was written: its rows are still due at the next poll.
        gave_up("register", failed->error);
      } else if (!report) {
        return tl::unexpected(std::move(report).error());
      }
      // report holds no value after a retryable failure, and that path has to pause too.
      again = report && fresh.size() == batch_max && report->registered > 0;
    }
    // Goes back through the loop condition, so a cancelled stop is noticed between full batches as
    // well.
    if (again) continue;
    if (!task_kit::sleep_for(pause, stop, *params.clock)) break;
  }
  return {};
}

}  // namespace trelvon::scheduler
