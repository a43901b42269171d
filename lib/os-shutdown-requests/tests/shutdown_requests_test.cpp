/*
 * Sends real signals to the test process and checks the tokens, the log lines and the pending
 * state that follow. The mask is set while globals are initialised, before main, so threads the
 * tests start inherit it and `kill` does not end the process. Pending signals are shared by the
 * whole process, so tests that send or expect signals drain leftovers first.
 */
#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace trelvon::os_shutdown_requests {
namespace {

using namespace std::chrono_literals;
using task_kit::CancellationToken;

// As in main: block the signals before any thread of the program exists.
const bool blocked_before_main = block_shutdown_signals().has_value();

// Collects log lines while it lives. The sink captures `this` and runs on the logging thread,
// hence the mutex; a listener should be joined before this object goes away.
class CapturedLog {
 public:
  CapturedLog() {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::set_sink_for_testing(nullptr); }
  int count(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Counts lines that contain the text, so a line holding it twice still adds one.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Takes any signal a test left pending, so the next test starts clean.
void drain_pending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec zero{0, 0};
  // With a zero timeout the call returns a signal number or, when none is left, -1. With both
  // signals pending it succeeds twice and the third call ends the loop.
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

// Runs the listener on its own thread. The lambda holds copies of the two tokens, and the tests
// rely on these sharing state with the members. A test ends the thread by cancelling `stop` and
// then joining.
struct Listener {
  CancellationToken shutdown_requested;
  CancellationToken stop;
  task_kit::Thread thread;

  Listener() {
    auto c = ctrl_c::install();
    auto t = termination::install();
    EXPECT_TRUE(c && t);
    auto started = task_kit::Thread::spawn(
        {"signal listener", task_kit::small_stack_size},
        [c = std::move(*c), t = std::move(*t), sr = shutdown_requested, st = stop]() mutable {
          shutdown_signal_listener(std::move(c), std::move(t), sr, st);
        });
    EXPECT_TRUE(started);
    thread = std::move(*started);
  }
};

TEST(ShutdownSignalListener, FirstSignalRequestsShutdownOnce) {
  ASSERT_TRUE(blocked_before_main);
  struct Case {
    const char* name;
    int signal;
    const char* message;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, "Ctrl+C received; shutting down"},
      {"SIGTERM", SIGTERM, "termination requested; shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain_pending();
    CapturedLog log;
    Listener listener;
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    // The listener takes the signal before it cancels this token, so the next `kill` cannot merge
    // with the first one.
    ASSERT_TRUE(listener.shutdown_requested.wait(task_kit::Deadline::after(10s)));
    ASSERT_EQ(kill(getpid(), c.signal), 0) << "a second signal has no effect and does not kill";
    // In the SIGTERM case this is the other signal; in the SIGINT case it merges with the one
    // still pending.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // The token is cancelled before the line is logged, so the log needs a moment. The pause also
    // gives a wrong second line time to appear.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count(c.message), 1);
    EXPECT_FALSE(listener.stop.is_cancelled()) << "the listener only reads the stop token";
    listener.stop.cancel();
    listener.thread.join();
    // The signals sent after the first were never taken and would otherwise reach the next case.
    drain_pending();
  }
}

TEST(ShutdownSignalListener, SignalBeforeTheListenerStartsIsHeld) {
  drain_pending();
  CapturedLog log;
  auto c = ctrl_c::install();
  auto t = termination::install();
  ASSERT_TRUE(c && t);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // e.g. while the configuration is read
  std::this_thread::sleep_for(10ms);
  CancellationToken shutdown_requested;
  CancellationToken stop;
  // The lambda captures locals by reference, so the thread must be joined before they go out of
  // scope.
  std::thread listener(
      [&] { shutdown_signal_listener(std::move(*c), std::move(*t), shutdown_requested, stop); });
  EXPECT_TRUE(shutdown_requested.wait(task_kit::Deadline::after(10s)));
  stop.cancel();
  // The listener logs before it waits for `stop`, so after the join the line is certain to be
  // there.
  listener.join();
  EXPECT_EQ(log.count("termination requested; shutting down"), 1);
}

// A stop is seen from the signal's arrival, before the listener has taken it, and no longer
// once it has.
TEST(ShutdownSignalPending, FromArrivalUntilTaken) {
  drain_pending();
  auto t = termination::install();
  ASSERT_TRUE(t);
  EXPECT_FALSE(shutdown_signal_pending());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(shutdown_signal_pending());
  // Called directly, with no listener running, so nothing else can take the signal between the
  // checks.
  EXPECT_TRUE(t->take());
  EXPECT_FALSE(shutdown_signal_pending());
}

TEST(ShutdownSignalListener, StopWithoutSignalEndsSilently) {
  drain_pending();
  CapturedLog log;
  Listener listener;
  std::this_thread::sleep_for(5ms);
  listener.stop.cancel();
  listener.thread.join();
  EXPECT_FALSE(listener.shutdown_requested.is_cancelled());
  // This text is part of both messages, so one check rules out either.
  EXPECT_EQ(log.count("shutting down"), 0);
}

TEST(SignalReceiver, RecvTakesADeliveryOrIsCancelled) {
  drain_pending();
  auto c = ctrl_c::install();
  ASSERT_TRUE(c);
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  // No signal is pending here, so only the cancellation from the other thread can end the wait.
  auto r = c->recv(token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, task_kit::Failure::cancelled);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  CancellationToken fresh;
  // The signal is already pending, so `recv` returns it at once without waiting.
  EXPECT_TRUE(c->recv(fresh));
}

TEST(InstallError, Texts) {
  // EMFILE is 24 on Linux; the expected wording comes from the C library's strerror.
  const InstallError e{EMFILE};
  EXPECT_EQ(e.message(), "failed to register the shutdown request listener: Too many open files");
  EXPECT_EQ(e.debug(),
            "InstallError { source: Os { code: 24, message: \"Too many open files\" } }");
}

}  // namespace
}  // namespace trelvon::os_shutdown_requests
