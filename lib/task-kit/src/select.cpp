/*
 * Picks a uniformly distributed index from a per-thread engine, so callers need no lock.
 */
#include <trelvon/task_kit/select.hpp>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace trelvon::task_kit::detail {

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand engine(static_cast<std::minstd_rand::result_type>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<std::size_t>(SteadyClock::now().time_since_epoch().count())));
  // `n` must be at least 1, since `n - 1` wraps around for 0.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace trelvon::task_kit::detail
