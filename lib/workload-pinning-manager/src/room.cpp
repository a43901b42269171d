#include <trelvon/workload_pinning_manager/room.hpp>

#include <algorithm>

namespace trelvon::workload_pinning_manager {

void Room::step(task_kit::TimePoint now) {
  if (!short_ || now < rise_at_) return;
  // The last rise met no refusal during its pause: the threads are there again.
  if (!refused_since_rise_) {
    pauses_.reset();
    if (limit_ >= configured_) {
      // A whole pause at the instance limit with no refusal: full again.
      short_ = false;
      return;
    }
  }
  const std::uint64_t rise = std::max<std::uint64_t>(1, configured_ / 8);
  limit_ = configured_ - limit_ > rise ? limit_ + rise : configured_;
  refused_since_rise_ = false;
  rise_at_ = task_kit::saturating_add(now, pauses_.current());
}

std::uint64_t Room::limit() {
  const std::lock_guard lock(mutex_);
  step(clock_->now());
  return limit_;
}

bool Room::short_of_threads() {
  const std::lock_guard lock(mutex_);
  step(clock_->now());
  return short_;
}

task_kit::Deadline Room::next_rise() const {
  const std::lock_guard lock(mutex_);
  if (!short_) return task_kit::Deadline::never();
  return task_kit::Deadline::at(rise_at_);
}

bool Room::refused(std::uint64_t held) {
  const std::lock_guard lock(mutex_);
  const task_kit::TimePoint now = clock_->now();
  step(now);
  const bool first = !short_;
  // At the instance limit already: nothing to lower.
  if (first && held >= configured_) return false;
  if (first) {
    ++lowerings_;
    pauses_.reset();
    short_ = true;
  }
  // One refusal per rise counts toward the pause: the drives of claims already on their way
  // meet the same refusal.
  if (first || !refused_since_rise_) {
    rise_at_ = task_kit::saturating_add(now, pauses_.current());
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
