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

Flush::Flush(backend_postgres::PostgresBackend backend, backend_postgres::NodeId node,
             std::chrono::milliseconds ttl, const task_kit::Clock& clock)
    : backend_(std::move(backend)), node_(node), ttl_(ttl), clock_(&clock) {}

std::vector<Reply> Flush::operator()(std::span<const ids::InstanceId> instances) {
  const task_kit::TimePoint issued_at = clock_->now();
  const auto lock_until = utc_plus(backend_postgres::UtcMicros::now(), ttl_);
  auto locked = backend_.lock_action_call_requests(instances, node_, lock_until);
  std::vector<Reply> replies;
  replies.reserve(instances.size());
  if (!locked) {
    logger.warn("locking a request batch failed", {{"error", locked.error().debug()}});
    for (std::size_t i = 0; i < instances.size(); ++i) {
      replies.push_back(tl::unexpected(LockError::NotTaken));
    }
    return replies;
  }
  for (auto& outcome : *locked) replies.push_back(Locked{std::move(outcome), issued_at});
  return replies;
}

}  // namespace trelvon::action_effect_reconciler::lock_batcher
