// The request rows of this node that a live dispatch accounts for.
//
//   auto ledger = std::make_shared<DeliveryLedger>();
//   if (ledger->claim(key)) { /* record or lock the row, deliver it, track its lock */ }
//   ledger->release(key);   // not delivered after all, or its row is gone
//
// A row locked by this node is either in the ledger (a dispatch delivered it, or is about to,
// and its lock is or will be renewed) or stranded: recorded or locked here but never handed to
// the worker pool. Revival and adoption take over stranded rows of this node as they take over
// lapsed ones, and skip the claimed ones, so a call in flight is not delivered twice. A key is
// claimed before its row is recorded or delivered, and released when the dispatch gives it up
// or when lock renewal finds the row gone.
//
// Threads: every method may be called from any thread; the mutex is held for one set operation.
#pragma once

#include <trelvon/backend_postgres/types.hpp>

#include <cstddef>
#include <mutex>
#include <set>

namespace trelvon::action_effect_reconciler {

class DeliveryLedger {
 public:
  // True when `key` was not claimed yet and now is.
  [[nodiscard]] bool claim(const backend_postgres::ActionCallRequestKey& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void release(const backend_postgres::ActionCallRequestKey& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  [[nodiscard]] bool contains(const backend_postgres::ActionCallRequestKey& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<backend_postgres::ActionCallRequestKey> keys_;
};

}  // namespace trelvon::action_effect_reconciler
