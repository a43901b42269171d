#include <trelvon/fn_main_lifecycle/lifecycle.hpp>
#include <trelvon/log/log.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::fn_main_lifecycle {
namespace {

using report_error::Report;
using report_error::ReportError;
using task_kit::CancellationToken;
using Supervisor = task_supervisor::Supervisor<ReportError>;
using StartupResult = tl::expected<void, Report>;

// Every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  std::size_t count(std::string_view a, std::string_view b = {}) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      n += (l.find(a) != l.npos && l.find(b) != l.npos) ? 1 : 0;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The three tokens and a started supervisor, as node main makes them.
struct Frame {
  CancellationToken shutdown_requested;
  CancellationToken stop;
  Supervisor supervisor = std::move(*Supervisor::start(stop));

  // A task that runs until the stop token is cancelled.
  void spawn_until_stop(std::string_view name) {
    ASSERT_TRUE(supervisor
                    .spawn(name,
                           [stop = stop]() -> tl::expected<void, ReportError> {
                             (void)stop.wait();
                             return {};
                           })
                    .has_value());
  }
  template <typename F>
  tl::expected<void, Error<ReportError>> run(F startup) {
    return fn_main_lifecycle::run(std::move(supervisor), shutdown_requested, stop,
                                  std::move(startup));
  }
};

TEST(Lifecycle, ShutdownRequestAfterStartupStopsEverythingCleanly) {
  LogCapture logs;
  Frame f;
  auto result = f.run([&](const startup::Checkpoint& checkpoint) -> StartupResult {
    f.spawn_until_stop("listener");
    f.spawn_until_stop("driver");
    EXPECT_FALSE(checkpoint());
    f.shutdown_requested.cancel();  // what the signal listener does on SIGTERM
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_TRUE(f.stop.is_cancelled());
  // One line for a stop in which every task returned; the tasks one by one at DEBUG.
  EXPECT_EQ(logs.count("INFO",
                       "shutdown complete report=2 task(s) ended, 0 of them before "
                       "shutdown was requested; each returned after shutdown"),
            1u);
  EXPECT_EQ(logs.count("INFO", "(after shutdown)"), 0u);
  EXPECT_EQ(logs.count("DEBUG", "shutdown report"), 1u);
  EXPECT_EQ(logs.count("DEBUG", "listener (after shutdown): returned"), 1u);
}

TEST(Lifecycle, ATaskThatFailedAfterShutdownIsShownWhole) {
  LogCapture logs;
  Frame f;
  auto result = f.run([&](const startup::Checkpoint&) -> StartupResult {
    f.spawn_until_stop("listener");
    EXPECT_TRUE(f.supervisor
                    .spawn("snapshot batcher",
                           [stop = f.stop]() -> tl::expected<void, ReportError> {
                             (void)stop.wait();
                             return tl::unexpected(ReportError(Report::msg("flush failed")));
                           })
                    .has_value());
    f.shutdown_requested.cancel();
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(logs.count("INFO", "shutdown complete"), 1u);
  EXPECT_EQ(logs.count("INFO", "snapshot batcher (after shutdown): flush failed"), 1u);
  EXPECT_EQ(logs.count("INFO", "listener (after shutdown): returned"), 1u);
  EXPECT_EQ(logs.count("each returned after shutdown"), 0u);
}

TEST(Lifecycle, AShutdownRequestReachesAWaitOfTheStartupAndItsCheckpoint) {
  LogCapture logs;
  Frame f;
  bool after_checkpoint = false;
  auto result = f.run([&](const startup::Checkpoint& checkpoint) -> StartupResult {
    f.spawn_until_stop("listener");
    // A step that waits on the stop token (a migration giving way, workers starting) while the
    // request comes from another thread, as the signal listener's does.
    std::thread requester([&] { f.shutdown_requested.cancel(); });
    const bool reached = f.stop.wait(task_kit::Deadline::after(std::chrono::seconds(10)));
    requester.join();
    EXPECT_TRUE(reached);
    if (checkpoint()) return tl::unexpected(Report::from(startup::StoppedError{}));
    after_checkpoint = true;
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_FALSE(after_checkpoint);
  EXPECT_TRUE(f.stop.is_cancelled());
  EXPECT_EQ(logs.count("INFO", "startup stopped at a checkpoint; shutting down"), 1u);
  EXPECT_EQ(logs.count("INFO", "shutdown complete"), 1u);
}

struct FailureCase {
  std::string name;
  std::function<StartupResult(Frame&)> startup;
  std::string message;
  std::string debug_prefix;
  // The causes of the exit report below its message, which holds the source's own text.
  std::vector<std::string> causes;
};

TEST(Lifecycle, FailuresAndTheirErrors) {
  const FailureCase cases[] = {
      {"failed start-up winds the started tasks down",
       [](Frame& f) -> StartupResult {
         f.spawn_until_stop("metrics http server");
         return tl::unexpected(
             Report::msg("error connecting to server").wrap("opening the main pool"));
       },
       "startup failed: opening the main pool",
       "Startup { error: Report { message: \"opening the main pool\", causes: [\"error "
       "connecting to server\"] }, supervisor_report: Report { ended: [End { name: \"metrics "
       "http server\", result: Ok(()), before_shutdown: false }] } }",
       {"error connecting to server"}},
      {"an exception escaping the start-up is its failure",
       [](Frame& f) -> StartupResult {
         f.spawn_until_stop("listener");
         throw std::runtime_error("boom");
       },
       "startup failed: startup panicked with message \"boom\"",
       "Startup { error: ",
       {}},
      {"a task ending early after the start-up",
       [](Frame& f) -> StartupResult {
         f.spawn_until_stop("listener");
         EXPECT_TRUE(f.supervisor
                         .spawn("worker bridge server",
                                []() -> tl::expected<void, ReportError> {
                                  return tl::unexpected(ReportError(Report::msg("address in use")));
                                })
                         .has_value());
         return {};
       },
       "a task ended before the shutdown was requested: 2 task(s) ended, 1 of them before "
       "shutdown was requested\n  worker bridge server (before shutdown): address in use\n  "
       "listener (after shutdown): returned",
       "Task { startup_outcome: Completed, ",
       {}},
      {"an early end wins over a later failed start-up",
       [](Frame& f) -> StartupResult {
         EXPECT_TRUE(
             f.supervisor.spawn("scheduler", []() -> tl::expected<void, ReportError> { return {}; })
                 .has_value());
         (void)f.stop.wait();  // the supervisor requests shutdown for the early end
         return tl::unexpected(Report::msg("binding the main http server"));
       },
       "a task ended before the shutdown was requested: 1 task(s) ended, 1 of them before "
       "shutdown was requested\n  scheduler (before shutdown): returned",
       "Task { startup_outcome: Failed, ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Frame f;
    auto result = f.run([&](const startup::Checkpoint&) { return c.startup(f); });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(f.stop.is_cancelled());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().debug().rfind(c.debug_prefix, 0), 0u) << result.error().debug();
    const bool early = std::holds_alternative<Error<ReportError>::Task>(result.error().variant());
    EXPECT_EQ(logs.count(early ? "ERROR" : "INFO", "shutdown complete"), 1u);
    if (!early) {
      EXPECT_EQ(logs.count("ERROR", "startup failed; shutting down"), 1u);
      // The error is the result, printed once by the program: the log does not repeat it.
      EXPECT_EQ(logs.count(c.message.substr(std::string_view("startup failed: ").size())), 0u);
    }
    // The exit report: the top message, which holds the source's text, then only the source's
    // own causes; no text twice.
    auto report = Report::from(result.error());
    EXPECT_EQ(report.message(), c.message);
    EXPECT_EQ(report.causes(), c.causes);
  }
}

// A task that ignores the stop holds the wind-down only until the give-up token: the frame
// names it, reports what ended and returns the stop's result (success: nothing ended early).
TEST(Lifecycle, ABoundedWindDownLeavesATaskThatDoesNotEnd) {
  using namespace std::chrono_literals;
  LogCapture logs;
  Frame f;
  const CancellationToken released;
  const CancellationToken give_up;
  auto bound = cancellation_utils::GraceWatch::start(f.stop, give_up, 100ms, [] {});
  ASSERT_TRUE(bound.has_value());
  auto result = fn_main_lifecycle::run(
      std::move(f.supervisor), f.shutdown_requested, f.stop,
      [&](const startup::Checkpoint&) -> StartupResult {
        f.spawn_until_stop("listener");
        EXPECT_TRUE(f.supervisor
                        .spawn("stuck",
                               [released]() -> tl::expected<void, ReportError> {
                                 (void)released.wait();
                                 return {};
                               })
                        .has_value());
        f.shutdown_requested.cancel();
        return {};
      },
      give_up);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(logs.count("wind-down bound reached; leaving tasks still running", "tasks=stuck"), 1u);
  EXPECT_EQ(logs.count("shutdown complete", "1 task(s) ended, 0 of them before shutdown"), 1u);
  released.cancel();
}

TEST(CancelAfter, TriggerOrTokenEndsTheWait) {
  {
    CancellationToken token, trigger;
    auto after = cancellation_utils::Cancel::after(token, trigger);
    trigger.cancel();
    EXPECT_TRUE(token.is_cancelled());
    after.wait();
  }
  {
    CancellationToken token, trigger;
    auto after = cancellation_utils::Cancel::after(token, trigger);
    token.cancel();
    after.wait();
    EXPECT_FALSE(trigger.is_cancelled());
  }
  {
    CancellationToken token, trigger;
    { auto after = cancellation_utils::Cancel::after(token, trigger); }
    trigger.cancel();  // disarmed
    EXPECT_FALSE(token.is_cancelled());
  }
}

TEST(GraceWatch, CancelsTheTokenOnlyAfterTheGrace) {
  using namespace std::chrono_literals;
  task_kit::ManualClock clock;
  CancellationToken stop, drain;
  std::atomic<int> notices{0};
  auto watch = cancellation_utils::GraceWatch::start(
      stop, drain, 30s, [&] { ++notices; }, clock);
  ASSERT_TRUE(watch.has_value());
  stop.cancel();
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(30s - 1ns);
  EXPECT_FALSE(drain.is_cancelled());  // still parked: the grace has not passed
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(1ns);
  EXPECT_TRUE(drain.wait(task_kit::Deadline::after(60s)));
  watch->finish();
  EXPECT_EQ(notices.load(), 1);
}

TEST(GraceWatch, FinishBeforeTheGraceCancelsNothing) {
  using namespace std::chrono_literals;
  task_kit::ManualClock clock;
  {
    CancellationToken stop, drain;
    auto watch = cancellation_utils::GraceWatch::start(
        stop, drain, 30s, [] {}, clock);
    ASSERT_TRUE(watch.has_value());
    watch->finish();  // before the trigger
    stop.cancel();
    EXPECT_FALSE(drain.is_cancelled());
  }
  {
    CancellationToken stop, drain;
    auto watch = cancellation_utils::GraceWatch::start(
        stop, drain, 30s, [] {}, clock);
    ASSERT_TRUE(watch.has_value());
    stop.cancel();
    ASSERT_TRUE(clock.wait_for_parked(1));
    watch->finish();  // during the grace
    clock.advance(60s);
    EXPECT_FALSE(drain.is_cancelled());
  }
}

TEST(Checkpoint, CancelsStopOnlyOnceShutdownWasRequested) {
  CancellationToken shutdown_requested, stop;
  auto checkpoint = startup::make_checkpoint(shutdown_requested, stop);
  EXPECT_FALSE(checkpoint());
  stop.cancel();
  EXPECT_FALSE(checkpoint());  // only the shutdown request counts
  CancellationToken stop2;
  auto checkpoint2 = startup::make_checkpoint(shutdown_requested, stop2);
  shutdown_requested.cancel();
  EXPECT_TRUE(checkpoint2());
  EXPECT_TRUE(stop2.is_cancelled());
  EXPECT_EQ(startup::StoppedError{}.message(), "startup stopped at a checkpoint");
  EXPECT_EQ(startup::StoppedError{}.debug(), "StoppedError");
}

}  // namespace
}  // namespace trelvon::fn_main_lifecycle
