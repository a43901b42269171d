#include <trelvon/action_worker_python/call_limits.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace trelvon::action_worker_python {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::uint64_t>;

constexpr std::uint64_t second = 1'000'000'000;

// The limits' clock, moved by the tests.
std::atomic<std::uint64_t> fake_now{1'000 * second};
std::uint64_t fake_clock() noexcept {
  return fake_now.load();
}

// What `wait_due` returns on a thread of its own: nothing yet after `still`, then its answer
// once `step` moved the clock.
template <typename Step>
std::optional<Ids> due_after(CallLimits& limits, Step step) {
  auto waiting = std::async(std::launch::async, [&] { return limits.wait_due(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "returned early";
  step();
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  return waiting.get();
}

// A worker with no call to ask about still sends its clock (a request about no call) once the
// gap has passed since its last request, so that the node's measure of it is never older: after
// hours idle, the first report comes at once. A call due to be asked about goes with the clock,
// and restarts the gap.
TEST(CallLimits, AnIdleWorkerSendsItsClockOncePerGap) {
  fake_now = 1'000 * second;
  CallLimits limits(&fake_clock);
  const std::uint64_t gap = CallLimits::clock_report_gap_ns;

  fake_now += 7 * 3600 * second + 1800 * second;  // seven and a half hours idle
  EXPECT_EQ(limits.wait_due(), Ids{}) << "the clock alone, at once";

  // Not before the gap has passed since that report.
  fake_now += gap - second;
  EXPECT_EQ(due_after(limits, [] { fake_now += second; }), Ids{});

  // A call asked about once half of its limit's time is gone: that request carries the clock.
  limits.track(7, fake_now + 10 * second);
  fake_now += 5 * second;
  EXPECT_EQ(limits.wait_due(), Ids{7});
  limits.untrack(7);
  fake_now += gap - second;
  EXPECT_EQ(due_after(limits, [] { fake_now += second; }), Ids{}) << "a gap after the request";

  // Closed: nothing more.
  EXPECT_EQ(due_after(limits, [&] { limits.close(); }), std::nullopt);
}

}  // namespace
}  // namespace trelvon::action_worker_python
