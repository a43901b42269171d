/*
 * Keeps the shared record of which workers are being replaced, all under one mutex, while the
 * processes themselves are started elsewhere. A caller claims a worker's index, takes a place if
 * the drain must be bounded, reports the start through swapped or failed, and then releases the
 * index, which hands back reports kept meanwhile. Places limit how many old workers drain at once,
 * and a worker that finds none waits in a queue. A worker returned when a place is given up
 * already has that place counted for it, so the caller must run its replacement.
 */
#include <trelvon/worker_process_pool/replacements.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace trelvon::worker_process_pool {

// Three failures give 500 * 2 * 2 = 2000 ms; seven would give 32000, cut to 30000. Leaving the
// loop at the cap keeps a huge count from overflowing the pause.
std::chrono::milliseconds retry_pause(std::uint32_t failures) {
  constexpr std::chrono::milliseconds first{500};
  constexpr std::chrono::milliseconds longest{30000};
  std::chrono::milliseconds pause = first;
  for (std::uint32_t i = 1; i < failures && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

// A bound of 0 becomes 1, as otherwise take_place would hold back every worker for good.
Replacements::Replacements(std::size_t count, std::uint64_t max_draining,
                           task_kit::CancellationToken stop)
    : max_draining_(max_draining > 0 ? max_draining : 1),
      stop_(std::move(stop)),
      generations_(count),
      claims_(count, false),
      kept_(count),
      failures_(count, 0),
      retry_at_(count, Instant::min()) {
  for (std::size_t i = 0; i < count; ++i) generations_[i] = i;
}

// The state is copied in the body, not the initializer list, so that it is read under the other
// object's lock.
Replacements::Replacements(const Replacements& other)
    : max_draining_(other.max_draining_), stop_(other.stop_) {
  std::lock_guard lock(other.mutex_);
  stopped_ = other.stopped_;
  generations_ = other.generations_;
  claims_ = other.claims_;
  kept_ = other.kept_;
  failures_ = other.failures_;
  retry_at_ = other.retry_at_;
  draining_ = other.draining_;
  deferred_ = other.deferred_;
  passed_ = other.passed_;
  bound_warned_ = other.bound_warned_;
}

// The caller must hold mutex_.
bool Replacements::stopped_locked() const {
  return stopped_ || stop_.is_cancelled();
}

Replacements::Claim Replacements::claim(RecycleDue worker, ReplaceReason reason, Instant now) {
  std::lock_guard lock(mutex_);
  const std::size_t idx = worker.worker_index;
  if (stopped_locked()) return Claim::Refused;
  // A generation past the index's is the process its claim's holder starts (generations only
  // grow): reported before it is swapped in (it ended as it attached), it is kept like any other.
  const bool starting = worker.generation > generations_[idx] && claims_[idx];
  if (generations_[idx] != worker.generation && !starting) return Claim::Stale;
  if (claims_[idx]) {
    auto& kept = kept_[idx];
    // One entry per worker, so two reports of it lead to one replacement after release.
    auto it =
        std::find_if(kept.begin(), kept.end(), [&](const Next& n) { return n.worker == worker; });
    if (it == kept.end()) {
      kept.push_back(Next{worker, reason});
    } else if (reason == ReplaceReason::Ended) {
      it->reason = reason;  // an ended worker needs no place to be replaced
    }
    return Claim::Kept;
  }
  // The index stays unclaimed here, so there is nothing to release. With a retry at 600 ms, a
  // claim at 599 backs off and one at 600 goes on.
  if (retry_at_[idx] > now) return Claim::BackingOff;
  claims_[idx] = true;
  return Claim::Taken;
}

std::vector<Replacements::Next> Replacements::release(std::size_t idx,
                                                      std::optional<Next> retried) {
  std::lock_guard lock(mutex_);
  claims_[idx] = false;
  std::vector<Next> next;
  for (const Next& n : kept_[idx]) {
    // Drops reports on workers already replaced or whose start failed, and the one the caller
    // retries itself.
    if (n.worker.generation != generations_[idx] || (retried && n == *retried)) continue;
    if (stopped_locked()) continue;
    next.push_back(n);
  }
  kept_[idx].clear();
  return next;
}

// An empty result means the worker has its place. A passed place was never uncounted, so taking it
// leaves draining_ alone.
std::optional<Replacements::HeldBack> Replacements::take_place(RecycleDue worker) {
  std::lock_guard lock(mutex_);
  if (auto it = std::find(passed_.begin(), passed_.end(), worker); it != passed_.end()) {
    passed_.erase(it);
    return std::nullopt;
  }
  // A free place is not enough while others queue: a newcomer must not overtake them.
  if (deferred_.empty() && draining_ < max_draining_) {
    draining_ += 1;
    return std::nullopt;
  }
  if (std::find(deferred_.begin(), deferred_.end(), worker) == deferred_.end()) {
    deferred_.push_back(worker);
  }
  return HeldBack{draining_, !std::exchange(bound_warned_, true)};
}

std::optional<RecycleDue> Replacements::swapped(std::size_t idx, std::uint64_t generation,
                                                bool pass) {
  std::lock_guard lock(mutex_);
  // Built before the generation is overwritten, since the old worker's queue turn or passed place
  // must be dropped.
  const RecycleDue replaced{idx, generations_[idx]};
  generations_[idx] = generation;
  failures_[idx] = 0;
  retry_at_[idx] = Instant::min();
  return forget_locked(replaced, pass);
}

Instant Replacements::failed(std::size_t idx, Instant now) {
  std::lock_guard lock(mutex_);
  // Stops at the maximum; wrapping to 0 would shrink the pause to 500 ms.
  failures_[idx] += failures_[idx] < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
  const auto pause = retry_pause(failures_[idx]);
  // Compares by subtraction because now + pause could itself overflow.
  retry_at_[idx] = now > Instant::max() - pause ? Instant::max() : now + pause;
  // Its turn among the held back goes: a worker held back is one whose pause is over, so that a
  // place passes only to such. The replacement that failed is tried again and replaces it.
  const RecycleDue worker{idx, generations_[idx]};
  deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), worker), deferred_.end());
  return retry_at_[idx];
}

std::optional<RecycleDue> Replacements::give_back_place(bool pass) {
  std::lock_guard lock(mutex_);
  return give_back_place_locked(pass);
}

std::optional<RecycleDue> Replacements::give_back_place_locked(bool pass) {
  if (pass && !stopped_locked()) {
    while (!deferred_.empty()) {
      const RecycleDue next = deferred_.front();
      deferred_.pop_front();
      if (generations_[next.worker_index] != next.generation) continue;  // replaced meanwhile
      passed_.push_back(next);
      return next;  // the place stays counted, for it
    }
  }
  // The count is unsigned, so going below 0 would wrap and block every later place.
  if (draining_ > 0) draining_ -= 1;
  if (draining_ == 0 && deferred_.empty() && passed_.empty()) bound_warned_ = false;
  return std::nullopt;
}

std::optional<RecycleDue> Replacements::forget_held_back(RecycleDue worker, bool pass) {
  std::lock_guard lock(mutex_);
  return forget_locked(worker, pass);
}

std::optional<RecycleDue> Replacements::forget_locked(RecycleDue worker, bool pass) {
  // Leaves the queue first, or the place given back below could pass to this same worker.
  if (auto it = std::find(deferred_.begin(), deferred_.end(), worker); it != deferred_.end()) {
    deferred_.erase(it);
  }
  auto it = std::find(passed_.begin(), passed_.end(), worker);
  if (it == passed_.end()) return std::nullopt;
  passed_.erase(it);
  return give_back_place_locked(pass);
}

void Replacements::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Nothing runs them any more.
  for (std::size_t i = 0; i < passed_.size() && draining_ > 0; ++i) draining_ -= 1;
  passed_.clear();
}

bool Replacements::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_locked();
}

std::uint64_t Replacements::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

std::vector<RecycleDue> Replacements::held_back() const {
  std::lock_guard lock(mutex_);
  return {deferred_.begin(), deferred_.end()};
}

std::vector<RecycleDue> Replacements::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

std::vector<Replacements::Next> Replacements::kept(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return kept_[idx];
}

bool Replacements::claimed(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return claims_[idx];
}

std::uint64_t Replacements::generation(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return generations_[idx];
}

Instant Replacements::retry_at(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return retry_at_[idx];
}

std::uint32_t Replacements::failures(std::size_t idx) const {
  std::lock_guard lock(mutex_);
  return failures_[idx];
}

}  // namespace trelvon::worker_process_pool
