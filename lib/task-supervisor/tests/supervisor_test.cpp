/*
 * Runs the supervisor with real threads and checks the reports, log lines and stop token that
 * result. Most tests follow one path: start with a token, spawn or track tasks, let an end or the
 * test itself cancel the token, then drain and compare the report. Ordering is forced with tokens,
 * notifications and a log sink that can block the supervisor's thread; sleeps and short deadlines
 * serve only where a test must show that something has not happened yet. Waits with a 10 second
 * deadline turn a missing event into a failure instead of a hang.
 */
#include <trelvon/task_supervisor/supervisor.hpp>

#include <trelvon/report_error/report.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/select.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::task_supervisor {
namespace {

using namespace std::chrono_literals;
using report_error::Report;
using report_error::ReportError;
using task_kit::CancellationToken;
using Sup = Supervisor<ReportError>;
using TaskResult = Sup::TaskResult;

// Smallest error source for a report: one message and no causes, which is why the debug text
// further down shows `causes: []`.
struct Failed {
  std::string m;
  std::string message() const { return m; }
};

ReportError report_of(std::string message) {
  return ReportError(Report::from(Failed{std::move(message)}));
}

// Captures log lines; can hold the first line that matches `hold` until released, which
// keeps the supervisor's thread inside its logging for as long as a test needs.
class CapturedLog {
 public:
  // The filter and sink are set through free functions and the sink keeps `this`, so a test holds
  // one instance at a time and declares it before the supervisor. An empty `hold` never blocks a
  // line.
  explicit CapturedLog(std::string hold = {}) : hold_(std::move(hold)) {
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::unique_lock lock(mutex_);
      lines_.emplace_back(line);
      // `held_` is set once and stays set, so only the first matching line blocks; a later line
      // with the same text passes straight through. The wait gives up `mutex_`, which lets
      // `wait_held`, `release` and `count` in meanwhile.
      if (!hold_.empty() && line.find(hold_) != std::string_view::npos && !held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    });
  }
  ~CapturedLog() {
    // A thread still blocked inside the sink must be let go before the sink is taken away and the
    // mutex it waits on is destroyed.
    release();
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Counts lines that contain both texts anywhere. "task returned" is also the start of the longer
  // "task returned before shutdown was requested" message, so the level is what tells the two
  // events apart.
  int count(const std::string& level, const std::string& message) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.find(level) != std::string::npos && l.find(message) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string hold_;
  bool held_ = false;
  bool released_ = false;
};

// A task that runs until the token is cancelled.
auto until_stopped(CancellationToken t) {
  // The token is captured by value, so the body owns its copy and does not depend on the caller's
  // variable staying alive.
  return [t]() -> TaskResult {
    t.wait();
    return {};
  };
}

TEST(Supervisor, EmptyDrainGivesTheHeaderAlone) {
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  stop.cancel();
  // With no task tracked, the intake that drain closes is the last sender. The supervisor's first
  // receive therefore fails and it returns an empty report.
  auto report = std::move(*sup).drain();
  EXPECT_EQ(report.display(), "0 task(s) ended, 0 of them before shutdown was requested\n");
  EXPECT_EQ(report.debug(), "Report { ended: [] }");
}

struct EarlyEndCase {
  const char* name;
  std::function<TaskResult()> body;
  // A pattern and not a fixed text, because task ids count up across the whole process and depend
  // on which tests ran before.
  std::string line_pattern;  // regex for the early task's report line
  std::string log_message;
};

TEST(Supervisor, AnEarlyEndCancelsTheStopTokenAndIsReported) {
  // The third case checks quoting: the message bad "state" is printed by the debug format with a
  // backslash before each inner quote, and the pattern escapes that backslash once more. The
  // fourth throws an int, which carries no message, so the cause is the short "panicked" text.
  const EarlyEndCase cases[] = {
      {"returns", [] { return TaskResult{}; }, "  early \\(before shutdown\\): returned",
       "task returned before shutdown was requested; requesting shutdown"},
      {"fails", [] { return TaskResult{tl::unexpected(report_of("polling due schedules: boom"))}; },
       "  early \\(before shutdown\\): polling due schedules: boom",
       "task ended before shutdown was requested; requesting shutdown"},
      {"throws", []() -> TaskResult { throw std::runtime_error("bad \"state\""); },
       "  early \\(before shutdown\\): task [0-9]+ panicked with message \"bad \\\\\"state\\\\\"\"",
       "task ended before shutdown was requested; requesting shutdown"},
      {"throws a non-exception", []() -> TaskResult { throw 7; },
       "  early \\(before shutdown\\): task [0-9]+ panicked",
       "task ended before shutdown was requested; requesting shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    CancellationToken stop;
    auto sup = Sup::start(stop);
    ASSERT_TRUE(sup);
    // Started first but expected second in the report, since ends are listed in the order they are
    // observed. It holds a child token, so it can end only after the early task's guard has
    // cancelled `stop`.
    ASSERT_TRUE(sup->spawn("steady", until_stopped(stop.child())));
    ASSERT_TRUE(sup->spawn("early", c.body));
    EXPECT_TRUE(stop.wait(task_kit::Deadline::after(10s)))
        << "the early end cancels the stop token";
    auto report = std::move(*sup).drain();
    ASSERT_EQ(report.ended.size(), 2u);
    EXPECT_EQ(report.ended[0].name, "early");
    EXPECT_TRUE(report.ended[0].before_shutdown);
    EXPECT_EQ(report.ended[1].name, "steady");
    EXPECT_FALSE(report.ended[1].before_shutdown);
    const std::string text = report.display();
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^2 task\\(s\\) ended, 1 of them before shutdown was requested\n" +
                         c.line_pattern + "\n  steady \\(after shutdown\\): returned\n$")))
        << text;
    // Exactly one error line: the steady task returns after the cancellation, so its end is logged
    // at debug level.
    EXPECT_EQ(log.count("ERROR", c.log_message), 1);
    EXPECT_EQ(log.count("DEBUG", "task returned"), 1) << "the steady task ended after shutdown";
  }
}

TEST(Supervisor, TasksEndingTogetherAreAllBeforeShutdown) {
  // The supervisor is held inside its log of the first end, before it releases that task's
  // guard; a second task ends meanwhile. Both count as before shutdown.
  CapturedLog log("task returned before shutdown was requested");
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  task_kit::Notify second_go;
  // The second task's captures are destroyed only after its body returned, when its label is
  // already taken.
  task_kit::Notify second_recorded;
  // A shared pointer runs its deleter even when it holds null, which makes it a plain destruction
  // hook. It is moved into the task below so that the closure owns the only reference; a copy left
  // here would keep the hook from firing.
  std::shared_ptr<void> on_recorded(nullptr,
                                    [&second_recorded](void*) { second_recorded.notify_one(); });
  ASSERT_TRUE(sup->spawn("first", [] { return TaskResult{}; }));
  ASSERT_TRUE(
      sup->spawn("second", [&second_go, on_recorded = std::move(on_recorded)]() -> TaskResult {
        (void)second_go.wait();
        return {};
      }));
  // From here the supervisor is stopped inside `log_end` for the first task. It has not reached
  // `batch.clear()`, so that task's guard is still alive and the token is not cancelled.
  log.wait_held();
  EXPECT_FALSE(stop.is_cancelled());
  second_go.notify_one();
  // The closure is destroyed after the label has been read from the token. Releasing the log
  // without this wait could let the first guard cancel the token before the second task looks at
  // it, and its end would count as after shutdown.
  ASSERT_TRUE(second_recorded.wait(task_kit::Deadline::after(10s)));
  log.release();
  auto report = std::move(*sup).drain();
  // The second end may be handled in a later batch than the first. Its label still holds, because
  // it was taken on the task's own thread and travels with the record.
  EXPECT_EQ(report.before_shutdown_count(), 2u) << report.display();
  EXPECT_TRUE(
      report.display().starts_with("2 task(s) ended, 2 of them before shutdown was requested\n"));
}

TEST(Supervisor, DrainWaitsForEveryTaskAndRecordsLateEndsAfterShutdown) {
  CapturedLog log;
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  std::atomic<bool> slow_done{false};
  auto child = stop.child();
  // `slow_done` is captured by reference, which relies on the drain below returning only after
  // this task has ended.
  ASSERT_TRUE(sup->spawn("slow", [&, child]() -> TaskResult {
    child.wait();
    // Work after shutdown: the pause only gives a drain that returned early the chance to be
    // seen; nothing waits on it.
    std::this_thread::sleep_for(30ms);
    slow_done = true;
    return tl::unexpected(report_of("flush failed"));
  }));
  // Cancelled before the drain, so the error returned later is labelled as after shutdown and
  // logged at debug level.
  stop.cancel();
  auto report = std::move(*sup).drain();
  EXPECT_TRUE(slow_done) << "drain returned while a task still ran";
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.display(),
            "1 task(s) ended, 0 of them before shutdown was requested\n"
            "  slow (after shutdown): flush failed\n");
  EXPECT_EQ(log.count("DEBUG", "task ended"), 1);
  EXPECT_EQ(
      report.debug(),
      "Report { ended: [End { name: \"slow\", result: Err(Error(ReportError(Report { message: "
      "\"flush failed\", causes: [] }))), before_shutdown: false }] }");
}

// A drain with a give-up token waits for the tasks until it is cancelled, then returns what
// ended so far and names the tasks still running, which go on. Without one it waits for them.
TEST(Supervisor, ABoundedDrainNamesTheTasksItLeft) {
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  // Separate from `stop`, so the two stuck tasks keep running through shutdown until the test lets
  // them go.
  const CancellationToken release;
  // Shared: the stuck task outlives the drain.
  auto stuck_done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(sup->spawn("quick", [stop]() -> TaskResult {
    (void)stop.wait();
    return {};
  }));
  ASSERT_TRUE(sup->spawn("stuck", [stuck_done, release]() -> TaskResult {
    (void)release.wait();  // ignores the stop, as a statement nobody answers would
    *stuck_done = true;
    return {};
  }));
  ASSERT_TRUE(sup->spawn("also stuck", [release]() -> TaskResult {
    (void)release.wait();
    return {};
  }));
  stop.cancel();
  const CancellationToken give_up;
  // The delay gives the quick task time to end and be recorded before the drain gives up; an end
  // not yet recorded would put "quick" among the names left.
  std::thread bound([give_up] {
    std::this_thread::sleep_for(100ms);
    give_up.cancel();
  });
  auto drained = std::move(*sup).drain(give_up);
  bound.join();
  EXPECT_FALSE(*stuck_done);
  // The names come from a map keyed by task id, so they follow start order: "stuck" was started
  // before "also stuck", though it sorts after it by name.
  EXPECT_EQ(drained.left, (std::vector<std::string>{"stuck", "also stuck"}));
  EXPECT_EQ(drained.report.display(),
            "1 task(s) ended, 0 of them before shutdown was requested\n"
            "  quick (after shutdown): returned\n");
  // Lets the abandoned tasks finish. They own copies of the token and the flag, so they need
  // nothing from this function's frame.
  release.cancel();

  // Every task ended in time: nothing is left, the report is whole.
  CancellationToken stop2;
  auto sup2 = Sup::start(stop2);
  ASSERT_TRUE(sup2);
  ASSERT_TRUE(sup2->spawn("quick", [stop2]() -> TaskResult {
    (void)stop2.wait();
    return {};
  }));
  stop2.cancel();
  // This token is never cancelled, so the drain can only return through the path that receives the
  // finished report.
  auto whole = std::move(*sup2).drain(CancellationToken{});
  EXPECT_TRUE(whole.left.empty());
  EXPECT_EQ(whole.report.ended.size(), 1u);
}

TEST(Supervisor, RefusedThreadIsAnErrorAndRequestsShutdown) {
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  // A stack of 2 to the 60th bytes cannot be provided, so no thread is created. `spawn` has no
  // cancel call of its own on this path: the token is cancelled when the refused closure is
  // destroyed along with the guard inside its tracked record.
  auto r = sup->spawn(
      "huge", [] { return TaskResult{}; }, std::size_t{1} << 60);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to spawn thread: "));
  EXPECT_TRUE(stop.is_cancelled());
  auto report = std::move(*sup).drain();
  EXPECT_TRUE(report.ended.empty());
}

TEST(Supervisor, TrackRecordsATaskStartedElsewhere) {
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  auto child = stop.child();
  auto handle = blocking_future::spawn_thread([child]() -> TaskResult {
    child.wait();
    return {};
  });
  ASSERT_TRUE(handle);
  // The supervisor did not start this thread, so a watcher joins the handle and reports the result
  // under the given name.
  ASSERT_TRUE(sup->track("tracked", std::move(*handle)));
  stop.cancel();
  auto report = std::move(*sup).drain();
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.display(),
            "1 task(s) ended, 0 of them before shutdown was requested\n"
            "  tracked (after shutdown): returned\n");
}

TEST(Supervisor, DrainReturnsOnlyOnceEveryTaskAndItsCapturesAreGone) {
  // The task's capture holds in its destructor until released: an end recorded before it
  // would let drain return while the capture is still alive. The shared state outlives a
  // test that fails while the destructor still waits.
  struct Held {
    task_kit::Notify release;
    std::atomic<bool> destroyed{false};
  };
  auto held = std::make_shared<Held>();
  // The deadline bounds the destructor, so the task's thread ends even if the test never gets to
  // the release.
  std::shared_ptr<void> capture(nullptr, [held](void*) {
    (void)held->release.wait(task_kit::Deadline::after(10s));
    held->destroyed = true;
  });
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  ASSERT_TRUE(sup->spawn("holder", [capture = std::move(capture), child = stop.child()]() {
    child.wait();
    return TaskResult{};
  }));
  stop.cancel();
  auto [report_tx, report_rx] = task_kit::oneshot<task_supervisor::Report<ReportError>>();
  // Draining blocks while the capture is held, so it runs on its own thread and hands the report
  // back through a channel this thread can poll with a deadline.
  std::thread drainer(
      [&, tx = std::move(report_tx)]() mutable { EXPECT_TRUE(tx.send(std::move(*sup).drain())); });
  auto early = report_rx.recv(task_kit::Deadline::after(50ms));
  // Must come before the join: the drainer waits for the task, and the task waits in its capture's
  // destructor for this signal.
  held->release.notify_one();
  drainer.join();
  EXPECT_FALSE(early) << "drain returned while a task's capture was still alive";
  EXPECT_TRUE(held->destroyed);
}

TEST(Supervisor, TrackingAJoinedHandleRecordsItsEndAtOnce) {
  CapturedLog log;
  CancellationToken stop;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  auto handle = blocking_future::spawn_thread([] { return TaskResult{}; });
  ASSERT_TRUE(handle);
  // Takes the result out of the handle, so the watcher's own join finds a closed channel and
  // records that as the cause, although the task itself succeeded.
  ASSERT_TRUE(handle->join());
  ASSERT_TRUE(sup->track("joined", std::move(*handle)));
  // The test never cancels `stop` itself; the guard in the watcher's record does, once the
  // supervisor has logged and stored the end.
  EXPECT_TRUE(stop.wait(task_kit::Deadline::after(10s))) << "an end before shutdown";
  auto report = std::move(*sup).drain();
  EXPECT_TRUE(std::regex_search(
      report.display(),
      std::regex("^1 task\\(s\\) ended, 1 of them before shutdown was requested\n"
                 "  joined \\(before shutdown\\): task [0-9]+ could not be joined: "
                 "channel closed\n$")))
      << report.display();
}

TEST(Supervisor, ASmallGraphOfTasksShutsDownCleanly) {
  // producer --items--> batcher <--requests(with one-shot replies)-- requester
  // The producer and requester stop on the stop token; the batcher holds a child of a drain
  // token that is never cancelled and ends only when both of its inputs have closed.
  CancellationToken stop;
  CancellationToken drain_token;
  auto sup = Sup::start(stop);
  ASSERT_TRUE(sup);
  auto [items_tx, items_rx] = task_kit::bounded_queue<int>(8);
  struct Request {
    int n;
    task_kit::OneshotSender<int> reply;
  };
  auto [req_tx, req_rx] = task_kit::bounded_queue<Request>(4);
  std::atomic<int> produced{0};
  std::atomic<int> consumed{0};
  std::atomic<int> replies{0};
  task_kit::Notify replied;

  ASSERT_TRUE(
      sup->spawn("batcher",
                 [items = std::move(items_rx), reqs = std::move(req_rx),
                  token = drain_token.child(), &consumed]() mutable -> TaskResult {
                   bool items_open = true;
                   bool reqs_open = true;
                   // A finished input is swapped for one that never becomes ready, so select does
                   // not spin.
                   auto [keep_items, idle_items_rx] = task_kit::unbounded_queue<int>();
                   auto [keep_reqs, idle_reqs_rx] = task_kit::unbounded_queue<Request>();
                   while (items_open || reqs_open) {
                     (void)task_kit::select(
                         task_kit::Bias::random, task_kit::Deadline::never(),
                         task_kit::on_cancelled(token, [] {}),
                         task_kit::on_recv(items_open ? items : idle_items_rx,
                                           [&](tl::expected<int, task_kit::WaitError> v) {
                                             // An error here means the producer's sender is gone
                                             // and the queue is empty, so items still buffered at
                                             // shutdown are counted first.
                                             if (!v) {
                                               items_open = false;
                                               return;
                                             }
                                             ++consumed;
                                           }),
                         task_kit::on_recv(reqs_open ? reqs : idle_reqs_rx,
                                           [&](tl::expected<Request, task_kit::WaitError> r) {
                                             if (!r) {
                                               reqs_open = false;
                                               return;
                                             }
                                             (void)r->reply.send(r->n * 2);
                                           }));
                   }
                   return {};
                 }));
  ASSERT_TRUE(sup->spawn(
      "producer", [tx = std::move(items_tx), token = stop.child(), &produced]() -> TaskResult {
        for (int i = 0;; ++i) {
          // The count rises only after the queue has accepted the item. A send refused because of
          // the cancellation is not counted, which keeps `produced` equal to what the batcher can
          // receive.
          if (!tx.send(i, token)) return {};
          ++produced;
        }
      }));
  ASSERT_TRUE(sup->spawn(
      "requester",
      [tx = std::move(req_tx), token = stop.child(), &replies, &replied]() -> TaskResult {
        for (int i = 0;; ++i) {
          auto [reply_tx, reply_rx] = task_kit::oneshot<int>();
          if (!tx.send(Request{i, std::move(reply_tx)}, token)) return {};
          // A cancellation while waiting for the reply is a normal end, so the task returns
          // success and the report stays free of errors.
          auto r = reply_rx.recv(token);
          if (!r) return {};
          // The batcher doubles the number it is sent: request 3 must be answered with 6.
          if (*r != i * 2) return tl::unexpected(report_of("wrong reply"));
          ++replies;
          replied.notify_one();
        }
      }));
  // At least one full round trip has happened before shutdown starts, which is what makes the
  // `replies` check below certain to hold.
  ASSERT_TRUE(replied.wait(task_kit::Deadline::after(10s))) << "the graph runs before shutdown";
  stop.cancel();
  auto report = std::move(*sup).drain();
  // Labels are judged by `stop` alone. The batcher therefore counts as ended after shutdown,
  // although its own token is never cancelled and it leaves only once both inputs have closed.
  EXPECT_EQ(report.before_shutdown_count(), 0u) << report.display();
  EXPECT_EQ(report.ended.size(), 3u);
  for (const auto& e : report.ended) EXPECT_TRUE(e.result) << report.display();
  EXPECT_EQ(consumed.load(), produced.load()) << "every produced item was drained";
  EXPECT_GT(replies.load(), 0);
  EXPECT_FALSE(drain_token.is_cancelled());
}

}  // namespace
}  // namespace trelvon::task_supervisor
