/*
 * Takes the request locks of a batch of instances for this node in one backend call and answers
 * each with what was read and locked. In revival mode a read comes first, and finished instances
 * are answered without being locked. A failed read or lock call turns the whole batch into
 * `NotTaken`.
 */
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/log/log.hpp>

namespace trelvon::action_effect_reconciler::lock_batcher {
namespace {
const log::Logger logger{"trelvon_action_effect_reconciler::lock_batcher"};
}  // namespace

std::string message(LockError e) {
  return e == LockError::NotTaken ? "request locks not taken" : "lock batcher gone";
}
std::string debug(LockError e) {
  return e == LockError::NotTaken ? "NotTaken" : "BatcherGone";
}

// `clock` is kept by address and must outlive the flush; `fences` and `ledger` may be null, which
// skips their checks.
Flush::Flush(backend_postgres::PostgresBackend backend, backend_postgres::NodeId node,
             std::chrono::milliseconds ttl, Read read, const task_kit::Clock& clock,
             std::shared_ptr<const InstanceFences> fences,
             std::shared_ptr<const DeliveryLedger> ledger)
    : backend_(std::move(backend)),
      node_(node),
      ttl_(ttl),
      read_(read),
      clock_(&clock),
      fences_(std::move(fences)),
      ledger_(std::move(ledger)) {}

std::vector<Reply> Flush::operator()(std::span<const ids::InstanceId> instances) {
  std::vector<Reply> replies;
  replies.reserve(instances.size());
  const auto fail = [&](const backend_postgres::Error& error) {
    logger.warn("locking a request batch failed", {{"error", error.debug()}});
    replies.assign(instances.size(), tl::unexpected(LockError::NotTaken));
    return std::move(replies);
  };
  tl::expected<std::vector<backend_postgres::RevivalRead>, backend_postgres::Error> read;
  if (read_ == Read::revival) {
    read = backend_.read_for_revival(instances);
    if (!read) return fail(read.error());
  } else {
    // `read` starts out holding an empty vector, so it can be filled directly; with nothing looked
    // up, every instance counts as unfinished.
    for (const auto& id : instances) read->push_back({id, false, std::nullopt, std::nullopt});
  }
  std::vector<ids::InstanceId> open;
  open.reserve(instances.size());
  for (const auto& r : *read) {
    if (!r.finished) open.push_back(r.vm_id);
  }
  // The rows claimed here are left alone: their dispatch delivers them, or gives them up and
  // lists the instance for a later round. (One claimed after this look is skipped by the
  // delivery and its lock lapses; the claim's own dispatch accounts for it.)
  const std::vector<backend_postgres::ActionCallRequestKey> in_flight =
      ledger_ ? ledger_->claimed_of(open) : std::vector<backend_postgres::ActionCallRequestKey>{};
  // Taken before the statement, so the time it takes counts against the lock: with a time-to-live
  // of 15 s and a statement of 4 s, 11 s are left.
  const task_kit::TimePoint issued_at = clock_->now();
  const auto lock_until = utc_plus(backend_postgres::UtcMicros::now(), ttl_);
  auto locked = backend_.lock_action_call_requests(open, node_, lock_until,
                                                   batcher::default_max_bytes, in_flight);
  if (!locked) return fail(locked.error());
  // `next` moves only for unfinished instances, which relies on one outcome per entry of `open`,
  // in its order. For A, B (finished), C, `open` is A, C: B keeps the empty outcome and C takes
  // the second.
  auto next = locked->begin();
  for (auto& r : *read) {
    backend_postgres::VmLockOutcome outcome{r.vm_id, {}, {}, false};
    if (!r.finished) outcome = std::move(*next++);
    if (outcome.refused) {
      logger.debug("requests not locked: the instance's pin is no longer this node's",
                   {{"vm_id", r.vm_id.to_string()}});
      if (fences_) fences_->fence(r.vm_id);
    }
    // A refused instance is answered `Locked` too, with `refused` set in its outcome. `r` is moved
    // only here, after its last use above.
    replies.push_back(Locked{std::move(r), std::move(outcome), issued_at});
  }
  return replies;
}

}  // namespace trelvon::action_effect_reconciler::lock_batcher
