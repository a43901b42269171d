// Scopes counted by a pair of counters: enter total minus exit total = guards alive.
//
//   auto guard = metric_counters::counted_scope(
//       metrics::counter("trelvon_execution_driver_instances_revived_total"),
//       metrics::counter("trelvon_execution_driver_instances_evicted_total"));
//   drive(...);   // the exit counter moves when `guard` goes, on every path out
//
// A guard is move-only; a moved-from guard counts nothing. Guards may be created and destroyed
// on any thread.
#pragma once

#include <trelvon/metrics/metrics.hpp>

#include <utility>

namespace trelvon::metric_counters {

class CountedScopeGuard {
 public:
  explicit CountedScopeGuard(metrics::Counter exit) : exit_(std::move(exit)) {}
  CountedScopeGuard(CountedScopeGuard&& other) noexcept
      : exit_(std::move(other.exit_)), armed_(std::exchange(other.armed_, false)) {}
  CountedScopeGuard& operator=(CountedScopeGuard&& other) noexcept;
  CountedScopeGuard(const CountedScopeGuard&) = delete;
  CountedScopeGuard& operator=(const CountedScopeGuard&) = delete;
  ~CountedScopeGuard() { release(); }

 private:
  void release() noexcept;
  metrics::Counter exit_;
  bool armed_ = true;
};

// Increments `enter` by 1 and returns the guard that will increment `exit` by 1.
[[nodiscard]] CountedScopeGuard counted_scope(const metrics::Counter& enter, metrics::Counter exit);

}  // namespace trelvon::metric_counters
