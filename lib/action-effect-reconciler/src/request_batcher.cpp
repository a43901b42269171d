#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/nonzero_duration/nonzero_duration.hpp>

#include <cstdint>
#include <new>
#include <set>
#include <utility>

namespace trelvon::action_effect_reconciler::request_batcher {
namespace {

const log::Logger logger{"trelvon_action_effect_reconciler::request_batcher"};
constexpr std::uint64_t max_column = static_cast<std::uint64_t>(INT64_MAX);

std::string duration_debug(task_kit::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return nonzero_duration::duration_debug(static_cast<std::uint64_t>(ns / 1'000'000'000),
                                          static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace

std::string message(RecordError e) {
  switch (e) {
    case RecordError::Rejected:
      return "request rejected: its key is recorded with another effect number or payload";
    case RecordError::Fenced:
      return "request not recorded: its instance is fenced";
    case RecordError::OutOfMemory:
      return "request not recorded: memory ran out while its statement was built or answered";
    case RecordError::BatcherGone:
      break;
  }
  return "request batcher gone";
}
std::string debug(RecordError e) {
  switch (e) {
    case RecordError::Rejected:
      return "Rejected";
    case RecordError::Fenced:
      return "Fenced";
    case RecordError::OutOfMemory:
      return "OutOfMemory";
    case RecordError::BatcherGone:
      break;
  }
  return "BatcherGone";
}

Flush::Flush(backend_postgres::PostgresBackend backend, Settings settings)
    : backend_(std::move(backend)),
      settings_(std::move(settings)),
      pause_(settings_.stop, settings_.grace, *settings_.clock),
      bound_(settings_.max_bytes) {}

std::vector<Reply> Flush::operator()(std::span<const ActionCallRequestRecord> records) {
  return (*this)(std::vector<ActionCallRequestRecord>(records.begin(), records.end()));
}

std::vector<Reply> Flush::operator()(std::vector<ActionCallRequestRecord>&& records) {
  std::vector<Reply> replies(records.size(), tl::unexpected(RecordError::BatcherGone));
  std::vector<backend_postgres::ActionCallRequestItem> items;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    const ActionCallRequestKey key{r.vm_id, r.promise_state_id};
    if (r.promise_state_id > max_column || r.effect_number > max_column) {
      logger.error("rejecting a request whose numbers do not fit the store",
                   {{"key", key.debug()}, {"effect_number", std::to_string(r.effect_number)}});
      replies[i] = tl::unexpected(RecordError::Rejected);
      continue;
    }
    items.push_back({key, r.effect_number, std::move(r.request)});
    positions.push_back(i);
  }
  if (items.empty()) return replies;
  record(std::span<Item>(items), std::span<std::size_t>(positions), replies);
  return replies;
}

void Flush::record(std::span<Item> items, std::span<std::size_t> positions,
                   std::vector<Reply>& replies) {
  try {
    record_together(items, positions, replies);
    return;
  } catch (const std::bad_alloc&) {
    if (items.size() == 1) {
      logger.error(
          "memory ran out while a request was recorded; its run ends with that failure",
          {{"key", items.front().key.debug()}, {"request_bytes", items.front().request.size()}});
      replies[positions.front()] = tl::unexpected(RecordError::OutOfMemory);
      return;
    }
  }
  // What one statement of the whole batch could not hold may fit one request at a time: only a
  // request that cannot be recorded alone fails.
  logger.warn("memory ran out while a request batch was recorded; recording its requests alone",
              {{"requests", items.size()}});
  for (std::size_t j = 0; j < items.size(); ++j) {
    record(items.subspan(j, 1), positions.subspan(j, 1), replies);
  }
}

void Flush::record_together(std::span<Item> all, std::span<std::size_t> positions,
                            std::vector<Reply>& replies) {
  // The records still to write, moved to the front of `all` in place with their positions
  // (nothing is allocated, so that memory running out leaves every record whole and in step
  // with its position).
  std::size_t kept = all.size();
  task_kit::Backoff backoff;
  while (true) {
    // An instance fenced meanwhile is no longer this node's: nothing of it is written (a row
    // written now could outlive the instance, finished by the node that took it over).
    if (settings_.fences) {
      std::size_t to = 0;
      for (std::size_t j = 0; j < kept; ++j) {
        const auto fence = settings_.fences->fence_of(all[j].key.vm_id);
        if (fence && fence->is_cancelled()) {
          logger.debug("not recording a request of a fenced instance",
                       {{"key", all[j].key.debug()}});
          replies[positions[j]] = tl::unexpected(RecordError::Fenced);
          continue;
        }
        if (to != j) {
          std::swap(all[to], all[j]);
          std::swap(positions[to], positions[j]);
        }
        ++to;
      }
      kept = to;
      if (kept == 0) return;
    }
    // One statement carries at most the bound's bytes of requests (the first always); the rest
    // follow in statements of their own.
    const auto weigh = [](const Item& item) { return item.request.size(); };
    const std::size_t taken = bound_.take(std::span<const Item>(all.first(kept)), weigh);
    const std::span<const Item> statement = all.first(taken);
    const task_kit::TimePoint issued_at = settings_.clock->now();
    const auto lock_until = utc_plus(backend_postgres::UtcMicros::now(), settings_.ttl);
    auto recorded = backend_.record_action_call_requests(statement, settings_.node, lock_until);
    std::set<ActionCallRequestKey> replayed;
    std::set<ActionCallRequestKey> rejected;
    std::set<ActionCallRequestKey> refused;
    if (recorded) {
      replayed.insert(recorded->replayed.begin(), recorded->replayed.end());
      refused.insert(recorded->refused.begin(), recorded->refused.end());
    } else if (const auto* d = recorded.error().get<backend_postgres::DivergentPayload>()) {
      logger.error("divergent request payload in a batch", {{"error", recorded.error().debug()}});
      rejected.insert(d->keys.begin(), d->keys.end());
      replayed.insert(d->replayed.begin(), d->replayed.end());
      refused.insert(d->refused.begin(), d->refused.end());
    } else {
      // A statement that outlived its limit is not sent again whole: the next try carries fewer
      // requests (down to one), after the bound's pause.
      task_kit::Duration pause = backoff.current();
      const bool outlived = recorded.error().outlived_statement_limit();
      if (outlived) {
        std::size_t carried = 0;
        for (const auto& item : statement) carried += weigh(item);
        pause = bound_.outlived(carried);
        logger.warn("recording a request batch failed; retrying",
                    {{"error", recorded.error().debug()},
                     {"backoff", duration_debug(pause)},
                     {"statement_bytes", std::to_string(bound_.bytes())}});
      } else {
        logger.warn("recording a request batch failed; retrying",
                    {{"error", recorded.error().debug()}, {"backoff", duration_debug(pause)}});
      }
      if (!pause_.wait(pause)) {
        logger.warn("shutdown: leaving a request batch unrecorded",
                    {{"requests", std::to_string(kept)}});
        return;
      }
      if (!outlived) backoff.advance();
      continue;
    }
    bound_.succeeded();
    backoff.reset();
    // The statement found the instance's pin no longer this node's: the instance is fenced
    // here, so that its drive ends and nothing of it is handed out.
    std::set<backend_postgres::InstanceId> fenced_now;
    for (const ActionCallRequestKey& key : refused) {
      if (!fenced_now.insert(key.vm_id).second) continue;
      logger.debug("request not recorded: its instance's pin is no longer this node's",
                   {{"vm_id", key.vm_id.to_string()}});
      if (settings_.fences) settings_.fences->fence(key.vm_id);
    }
    for (std::size_t j = 0; j < taken; ++j) {
      const auto& key = statement[j].key;
      Reply& reply = replies[positions[j]];
      if (refused.count(key) != 0) {
        reply = tl::unexpected(RecordError::Fenced);
      } else if (rejected.count(key) != 0) {
        reply = tl::unexpected(RecordError::Rejected);
      } else if (replayed.count(key) != 0) {
        reply = Replayed{};
      } else {
        reply = Recorded{issued_at};
      }
    }
    if (taken == kept) return;
    all = all.subspan(taken);
    positions = positions.subspan(taken);
    kept -= taken;
  }
}

}  // namespace trelvon::action_effect_reconciler::request_batcher
