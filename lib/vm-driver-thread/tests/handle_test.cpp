/*
 * Runs real threads that return a fake driver error or throw, waits on them through the handle and
 * compares both the resulting error and the captured log lines. The capture replaces the
 * process-wide log sink and filter while it lives, so each test creates it before spawning its
 * thread. One test covers the two ways a thread ends, the other a wait that times out, is repeated
 * and is then refused.
 */
#include <trelvon/vm_driver_thread/handle.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelvon::vm_driver_thread {
namespace {

struct FakeDriverError {
  std::string what;
  std::string debug() const { return "Cancelled(" + what + ")"; }
};

class CapturedLog {
 public:
  CapturedLog() {
    // The driver-error event is logged at DEBUG, so the filter must let that level through.
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() {
    // The sink holds `this`, so it is removed before the members it writes to are destroyed.
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Case {
  const char* name;
  bool panics;
  std::string debug;
  std::string level;
  std::string message;
  std::string field;
};

TEST(Handle, TurnsTheThreadEndIntoOneErrorAndOneLogEvent) {
  const Case cases[] = {
      {"driver error", false, "Driver(Cancelled(stop))", "DEBUG", "vm driver terminated",
       "error=Cancelled(stop)"},
      {"panic", true, "Panicked(Panic { .. })", "ERROR", "vm driver thread panicked",
       "error=Panic { .. }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the count of one line below free of the previous case's
    // event.
    CapturedLog log;
    auto join = blocking_future::spawn_thread([panics = c.panics]() -> FakeDriverError {
      // Escapes the thread's function, which the join reports as a panic.
      if (panics) throw std::runtime_error("step failed");
      return FakeDriverError{"stop"};
    });
    ASSERT_TRUE(join);
    Handle<FakeDriverError> handle{std::move(*join)};
    const auto end = std::move(handle).wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->debug(), c.debug);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.level), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("trelvon_vm_driver_thread"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.field), std::string::npos) << lines[0];
  }
}

TEST(Handle, InterruptedWaitLogsNothingAndCanBeRepeated) {
  CapturedLog log;
  auto [tx, rx] = task_kit::oneshot<int>();
  // The thread blocks until `tx` sends, so it cannot end before the 5 ms deadline.
  auto join = blocking_future::spawn_thread([rx = std::move(rx)]() mutable {
    (void)rx.recv();
    return FakeDriverError{"done"};
  });
  ASSERT_TRUE(join);
  Handle<FakeDriverError> handle{std::move(*join)};
  task_kit::CancellationToken token;
  auto early = handle.wait(token, task_kit::Deadline::after(std::chrono::milliseconds(5)));
  ASSERT_FALSE(early);
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(tx.send(1));
  auto end = handle.wait(token);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->debug(), "Driver(Cancelled(done))");
  EXPECT_EQ(log.lines().size(), 1u);

  // Moving the handle only selects the consuming overload; `join_` is still there to answer
  // closed.
  auto again = std::move(handle).wait();
  ASSERT_FALSE(again) << "the end was taken already";
  EXPECT_EQ(again.error().kind, task_kit::Failure::closed);
  EXPECT_EQ(log.lines().size(), 1u) << "a refused wait logs nothing";
}

}  // namespace
}  // namespace trelvon::vm_driver_thread
