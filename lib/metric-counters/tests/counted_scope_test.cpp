/*
 * Checks that taking a counted scope adds one to the enter counter and that its end adds one to
 * the exit counter, whether by reset, move assignment or a thrown exception. The tests share one
 * in-memory recorder, so each clears it first.
 */
#include <trelvon/metric_counters/counted_scope.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trelvon::metric_counters {
namespace {

// Must run before the first take(): counters looked up with no recorder installed are empty and
// count nothing. The raw pointer stays valid because install_recorder keeps a shared owner.
metrics::DebuggingRecorder& recorder() {
  static auto* r = [] {
    auto rec = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(rec);
    return rec.get();
  }();
  return *r;
}

const metrics::Key enter_key{"scope_enter_total", {}};
const metrics::Key exit_key{"scope_exit_total", {}};

CountedScopeGuard take() {
  return counted_scope(metrics::counter(enter_key.name), metrics::counter(exit_key.name));
}

TEST(CountedScope, EnterMinusExitIsTheNumberOfLiveGuards) {
  recorder().clear();
  struct Case {
    const char* name;
    int taken;
    int dropped;
  };
  const Case cases[] = {
      {"none", 0, 0}, {"one kept", 1, 0}, {"all dropped", 3, 3}, {"some dropped", 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder().clear();
    std::vector<std::optional<CountedScopeGuard>> guards;
    for (int i = 0; i < c.taken; ++i) guards.emplace_back(take());
    for (int i = 0; i < c.dropped; ++i) guards[static_cast<std::size_t>(i)].reset();
    // Read while the kept guards are still alive: 5 taken and 2 dropped give 5 and 2, and the
    // other 3 exits are counted when the vector is destroyed.
    EXPECT_EQ(recorder().counter_value(enter_key), static_cast<std::uint64_t>(c.taken));
    EXPECT_EQ(recorder().counter_value(exit_key), static_cast<std::uint64_t>(c.dropped));
  }
}

TEST(CountedScope, MovedGuardCountsItsExitOnce) {
  recorder().clear();
  {
    CountedScopeGuard a = take();
    CountedScopeGuard b = std::move(a);
    CountedScopeGuard c = take();
    c = std::move(b);  // c's own scope ends here
    EXPECT_EQ(recorder().counter_value(exit_key), 1u);
  }
  EXPECT_EQ(recorder().counter_value(enter_key), 2u);
  EXPECT_EQ(recorder().counter_value(exit_key), 2u);
}

TEST(CountedScope, ExitCountedWhenTheScopeEndsByException) {
  recorder().clear();
  try {
    // Unwinding destroys the guard before the handler is entered.
    auto guard = take();
    throw std::runtime_error("drive failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(recorder().counter_value(enter_key), 1u);
  EXPECT_EQ(recorder().counter_value(exit_key), 1u);
}

}  // namespace
}  // namespace trelvon::metric_counters
