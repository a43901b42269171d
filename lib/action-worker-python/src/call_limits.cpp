/*
 * Keeps each waiting call's latest limit and next request time in one map under one mutex. `track`
 * and `update` store a limit and reschedule the entry; `wait_due` scans the whole map, hands out
 * the due ids, or sleeps until the earliest request or clock report. `begin` and `untrack` erase
 * the entry, which ends the requests about that call.
 */
#include <trelvon/action_worker_python/call_limits.hpp>

#include <time.h>

#include <algorithm>
#include <limits>

namespace trelvon::action_worker_python {

namespace {
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
}  // namespace

std::uint64_t limit_clock_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

CallLimits::CallLimits(Clock clock) : clock_(clock), last_request_ns_(clock()) {}

void CallLimits::schedule(Entry& entry, std::uint64_t now) {
  if (entry.begin_by_ns <= 1) {
    entry.ask_at_ns = never;  // the node said it must not begin: nothing more to ask
    return;
  }
  const std::uint64_t left = entry.begin_by_ns > now ? entry.begin_by_ns - now : 0;
  // With 10 s left the next request comes in 5 s; with 200 ms left, or a limit already passed, it
  // comes after the 250 ms gap.
  entry.ask_at_ns = now + std::max(left / 2, min_ask_gap_ns);
  if (entry.ask_at_ns < asker_wakes_at_) due_.notify_one();
}

void CallLimits::track(std::uint64_t delivery_id, std::uint64_t begin_by_ns) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[delivery_id];
  entry.begin_by_ns = begin_by_ns;
  schedule(entry, now);
}

void CallLimits::update(std::uint64_t delivery_id, std::uint64_t begin_by_ns) {
  const std::uint64_t now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(delivery_id);
  // An answer can arrive after `begin` erased the call; inserting it again would have the asker
  // keep asking about it.
  if (it == entries_.end()) return;
  it->second.begin_by_ns = begin_by_ns;
  schedule(it->second, now);
}

std::optional<std::uint64_t> CallLimits::begin(std::uint64_t delivery_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(delivery_id);
  if (it == entries_.end()) return std::nullopt;
  const std::uint64_t begin_by = it->second.begin_by_ns;
  entries_.erase(it);
  return begin_by;
}

void CallLimits::untrack(std::uint64_t delivery_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(delivery_id);
}

std::optional<std::vector<std::uint64_t>> CallLimits::wait_due() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    const std::uint64_t now = clock_();
    std::vector<std::uint64_t> due;
    const std::uint64_t report_at = last_request_ns_ + clock_report_gap_ns;
    std::uint64_t next = report_at;
    for (auto& [id, entry] : entries_) {
      // Due entries beyond the cap keep their past request time, so the next `wait_due` returns
      // them without sleeping.
      if (entry.ask_at_ns <= now && due.size() < max_ids_per_request) {
        due.push_back(id);
        // Asked again once the answer's half is gone (`update`), or after the gap when none
        // comes.
        entry.ask_at_ns = now + min_ask_gap_ns;
      }
      next = std::min(next, entry.ask_at_ns);
    }
    if (!due.empty() || report_at <= now) {
      asker_wakes_at_ = 0;
      last_request_ns_ = now;
      return due;
    }
    asker_wakes_at_ = next;
    // Nothing was due and the report time is still ahead, so `next` exceeds `now` and the unsigned
    // difference cannot wrap. An early wake only causes another scan.
    due_.wait_for(lock, std::chrono::nanoseconds(next - now));
  }
}

void CallLimits::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the asker cannot miss it between its check of `closed_` and its
    // wait.
    closed_ = true;
  }
  due_.notify_all();
}

std::size_t CallLimits::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace trelvon::action_worker_python
