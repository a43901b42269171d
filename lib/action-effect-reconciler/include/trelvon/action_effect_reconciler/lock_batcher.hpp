// The lock batcher's flush, the first reads of a batch of revivals: one statement reads whether
// each instance's outcome is stored and, for the others, its snapshot; then the unlocked or
// lapsed requests of the unfinished instances are locked for this node in one statement; one
// reply per instance. A finished instance's requests are left as they are. With `Read::locks`
// (the adoption rounds, whose VMs are running) only the lock statement runs and every reply's
// `revival` is empty and unfinished.
//
//   lock_batcher::Flush flush{backend, node_id, ttl};
//   std::vector<Reply> replies = flush(distinct_instance_ids);   // the batcher's batch function
//
// An instance whose pin the lock statement found no longer this node's gets nothing locked and
// its outcome says `refused`; its fence in `fences` (when given) is cancelled. With `ledger`
// given, the rows a dispatch of this node claims there (in flight, or being recorded by the
// instance's own effect handler) are left alone by the statement: every row it locks is one the
// caller can deliver at once, and the byte bound goes to those.
//
// One attempt: on failure WARN "locking a request batch failed" (field `error`) and every
// instance gets `NotTaken`. Runs on the batcher's thread.
#pragma once

#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace trelvon::action_effect_reconciler::lock_batcher {

enum class LockError : std::uint8_t {
  NotTaken,     // the batch's statement failed, or a later submission superseded this one
  BatcherGone,  // intake closed or reply dropped
};
std::string message(LockError e);  // "request locks not taken" | "lock batcher gone"
std::string debug(LockError e);    // "NotTaken" | "BatcherGone"

struct Locked {
  backend_postgres::RevivalRead revival;
  backend_postgres::VmLockOutcome outcome;  // nothing locked when the instance is finished
  task_kit::TimePoint issued_at;            // taken at the start of the lock statement's attempt
};
using Reply = tl::expected<Locked, LockError>;

// The lock batcher as its submitters see it.
using Submit = std::function<Reply(ids::InstanceId)>;

enum class Read : std::uint8_t { revival, locks };

class Flush {
 public:
  Flush(backend_postgres::PostgresBackend backend, backend_postgres::NodeId node,
        std::chrono::milliseconds ttl, Read read = Read::revival,
        const task_kit::Clock& clock = task_kit::system_clock(),
        std::shared_ptr<const InstanceFences> fences = nullptr,
        std::shared_ptr<const DeliveryLedger> ledger = nullptr);
  // One reply per instance, in order.
  [[nodiscard]] std::vector<Reply> operator()(std::span<const ids::InstanceId> instances);

 private:
  backend_postgres::PostgresBackend backend_;
  backend_postgres::NodeId node_;
  std::chrono::milliseconds ttl_;
  Read read_;
  const task_kit::Clock* clock_;
  std::shared_ptr<const InstanceFences> fences_;
  std::shared_ptr<const DeliveryLedger> ledger_;
};

}  // namespace trelvon::action_effect_reconciler::lock_batcher
