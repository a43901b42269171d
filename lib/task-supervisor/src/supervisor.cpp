/*
 * Gives the supervisor template its process-wide id counter and the two texts recorded as `Join`
 * causes.
 */
#include <trelvon/task_supervisor/supervisor.hpp>

namespace trelvon::task_supervisor::detail {

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order suffices: the increment alone makes ids unique and rising.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string panic_text(std::uint64_t id, const task_kit::Panic& panic) {
  if (panic.message) return fmt::format("task {} panicked with message {:?}", id, *panic.message);
  return fmt::format("task {} panicked", id);
}

std::string unjoined_text(std::uint64_t id, const task_kit::WaitError& error) {
  return fmt::format("task {} could not be joined: {}", id, error.message());
}

}  // namespace trelvon::task_supervisor::detail
