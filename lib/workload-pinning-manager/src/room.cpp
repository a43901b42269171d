#include <trelvon/workload_pinning_manager/room.hpp>

#include <algorithm>

namespace trelvon::workload_pinning_manager {

std::uint64_t Room::limit() {
  const std::lock_guard lock(mutex_);
  if (limit_ >= configured_) return limit_;
  const task_kit::TimePoint now = clock_->now();
  if (now < rise_at_) return limit_;
  // The last rise met no refusal during its pause: the threads are there again.
  if (!refused_since_rise_) pauses_.reset();
  const std::uint64_t step = std::max<std::uint64_t>(1, configured_ / 8);
  limit_ = configured_ - limit_ > step ? limit_ + step : configured_;
  refused_since_rise_ = false;
  if (limit_ == configured_) {
    pauses_.reset();
  } else {
    rise_at_ = task_kit::saturating_add(now, pauses_.current());
  }
  return limit_;
}

task_kit::Deadline Room::next_rise() const {
  const std::lock_guard lock(mutex_);
  if (limit_ >= configured_) return task_kit::Deadline::never();
  return task_kit::Deadline::at(rise_at_);
}

bool Room::refused(std::uint64_t held) {
  const std::lock_guard lock(mutex_);
  const bool first = limit_ >= configured_;
  // At the instance limit already: nothing to lower.
  if (first && held >= configured_) return false;
  if (first) {
    ++lowerings_;
    pauses_.reset();
  }
  // One refusal per rise counts toward the pause: the drives of claims already on their way
  // meet the same refusal.
  if (first || !refused_since_rise_) {
    rise_at_ = task_kit::saturating_add(clock_->now(), pauses_.current());
    pauses_.advance();
  }
  refused_since_rise_ = true;
  limit_ = std::min(held, configured_);
  return first;
}

std::uint64_t Room::lowerings() const {
  const std::lock_guard lock(mutex_);
  return lowerings_;
}

}  // namespace trelvon::workload_pinning_manager
