/*
 * Moves the exit counter once for each armed guard that is destroyed or overwritten.
 */
#include <trelvon/metric_counters/counted_scope.hpp>

namespace trelvon::metric_counters {

CountedScopeGuard& CountedScopeGuard::operator=(CountedScopeGuard&& other) noexcept {
  if (this != &other) {
    // Ends the scope held so far, which must count before its counter is replaced.
    release();
    exit_ = std::move(other.exit_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void CountedScopeGuard::release() noexcept {
  if (!armed_) return;
  // Disarmed first, so a second call counts nothing.
  armed_ = false;
  exit_.increment(1);
}

CountedScopeGuard counted_scope(const metrics::Counter& enter, metrics::Counter exit) {
  enter.increment(1);
  return CountedScopeGuard(std::move(exit));
}

}  // namespace trelvon::metric_counters
