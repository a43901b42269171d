/*
 * Drives the spawner with a real supervisor and reads the results from the report that `drain()`
 * returns. One test follows a component's error through type erasure and conversion; the other
 * checks that nested bring-ups land in one supervisor and that a task ending early requests the
 * stop.
 */
#include <trelvon/managed_spawner_supervised/spawner.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvon::managed_spawner_supervised {
namespace {

using report_error::ReportError;
using task_kit::CancellationToken;

// With the cause "db gone", the message ends in that text and `causes()` starts with it, so the
// test can tell the head of the report from its chain.
struct PollerError {
  std::string message() const { return "polling due schedules: " + cause; }
  std::vector<std::string> causes() const { return {cause, "connection refused"}; }
  std::string debug() const { return "Poll(\"" + cause + "\")"; }
  std::string cause;
};

using NodeSpawner = Spawner<ReportError, ErrorConverter>;

TEST(Spawner, ConvertsAComponentErrorKeepingItsChain) {
  CancellationToken stop;
  auto sup = task_supervisor::Supervisor<ReportError>::start(stop);
  ASSERT_TRUE(sup);
  NodeSpawner spawner{*sup};
  // Spawning through the base reference takes the path a component uses, which knows nothing of
  // the supervisor.
  managed_spawner::Spawn& spawn = spawner;
  ASSERT_TRUE(spawn.spawn("scheduler", []() -> tl::expected<void, PollerError> {
    return tl::unexpected(PollerError{"db gone"});
  }));
  auto report = std::move(*sup).drain();
  ASSERT_EQ(report.ended.size(), 1u);
  const auto& end = report.ended[0];
  ASSERT_FALSE(end.result);
  const auto* cause =
      std::get_if<task_supervisor::Cause<ReportError>::Error>(&end.result.error().kind);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->error.message(), "polling due schedules: db gone");
  EXPECT_EQ(cause->error.causes(), (std::vector<std::string>{"db gone", "connection refused"}));
  // The downcast works only if the typed error survived the erasure; its text alone would not be
  // enough.
  const auto* original = cause->error.report().downcast<PollerError>();
  ASSERT_NE(original, nullptr) << "the report's head is the component's own error";
  EXPECT_EQ(original->cause, "db gone");
  EXPECT_EQ(report.display(),
            "1 task(s) ended, 1 of them before shutdown was requested\n"
            "  scheduler (before shutdown): polling due schedules: db gone\n");
}

// Waits on a child token, so the task ends only once `stop` is cancelled.
void bring_up_inner(managed_spawner::Spawn& spawn, const CancellationToken& stop) {
  ASSERT_TRUE(spawn.spawn("inner", [t = stop.child()] { t.wait(); }));
}

void bring_up_outer(managed_spawner::Spawn& spawn, const CancellationToken& stop) {
  ASSERT_TRUE(spawn.spawn("outer", [t = stop.child()]() -> tl::expected<void, PollerError> {
    t.wait();
    return {};
  }));
  bring_up_inner(spawn, stop);
}

TEST(Spawner, NestedBringUpsSpawnIntoOneSupervisor) {
  CancellationToken stop;
  auto sup = task_supervisor::Supervisor<ReportError>::start(stop);
  ASSERT_TRUE(sup);
  NodeSpawner spawner{*sup};
  bring_up_outer(spawner, stop);
  ASSERT_TRUE(spawner.spawn("quits", [] {}));  // yields nothing and ends while the node runs
  // Nothing in the test cancels `stop`; the end of "quits" has to do it through the supervisor.
  // That cancellation also releases "inner" and "outer", so "quits" comes first in the report and
  // is the only task ended before shutdown.
  ASSERT_TRUE(stop.wait(task_kit::Deadline::after(std::chrono::seconds(10))));
  auto report = std::move(*sup).drain();
  ASSERT_EQ(report.ended.size(), 3u);
  EXPECT_EQ(report.ended[0].name, "quits");
  EXPECT_TRUE(report.ended[0].before_shutdown);
  EXPECT_TRUE(report.ended[0].result);
  EXPECT_EQ(report.before_shutdown_count(), 1u);
}

}  // namespace
}  // namespace trelvon::managed_spawner_supervised
