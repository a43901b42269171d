// The task supervisor: every long-running task of the node is a named thread started (or
// handed over) here. Nothing is restarted. The first end of any task cancels the stop token,
// so a task that ends before shutdown was requested brings the whole node down; at the end
// `drain` returns a `Report` of how and when each task ended.
//
//   auto sup = Supervisor<ReportError>::start(stop);             // thread "task supervisor"
//   sup->spawn("scheduler", [=]() -> tl::expected<void, ReportError> { return run(stop.child());
//   });
//   ...
//   stop.cancel();
//   Report<ReportError> report = std::move(*sup).drain();        // waits for every task
//
// Rule: a supervised task runs until the stop token is cancelled. An end while the token is
// still uncancelled (also a successful return) is logged at ERROR and cancels the token.
//
// Lifecycle: open from `start` until `drain`; tasks may be spawned or tracked at any time in
// between, from any thread holding the supervisor (calls are serialised by the caller: the
// supervisor is not shared between threads without a lock). `drain` consumes the supervisor;
// it waits as long as the tasks take, or until a give-up token is cancelled (the process's
// bound on its wind-down): it then returns the ends recorded so far and the names of the tasks
// still running, which are left to run (the caller ends the process). A supervisor destroyed
// without `drain` stops waiting; its thread keeps running until every task has ended.
//
// Exceptions: an exception escaping a task ends only that task and is recorded as its `Join`
// cause ("task {id} panicked with message {quoted}" or "task {id} panicked"); it never reaches
// std::terminate. Task ids are process-wide numbers from 1 in start order.
//
// Log target `trelvon_task_supervisor`; events with field `name` (and `cause` for a failure):
//   ERROR "task returned before shutdown was requested; requesting shutdown"
//   DEBUG "task returned"
//   ERROR "task ended before shutdown was requested; requesting shutdown"
//   DEBUG "task ended"
//   ERROR "task supervisor is gone; task runs unsupervised"
#pragma once

#include <trelvon/blocking_future/blocking_future.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::task_supervisor {

namespace detail {
inline const log::Logger logger{"trelvon_task_supervisor"};
std::uint64_t next_task_id();
// "task {id} panicked with message {quoted}" | "task {id} panicked"
std::string panic_text(std::uint64_t id, const task_kit::Panic& panic);
// "task {id} could not be joined: {wait error}"
std::string unjoined_text(std::uint64_t id, const task_kit::WaitError& error);
}  // namespace detail

// Why a task ended with a failure. `TaskError` needs `message()` and `debug()`.
template <typename TaskError>
struct Cause {
  // The task did not complete: an exception escaped it.
  struct Join {
    std::string text;
  };
  // The task returned its error.
  struct Error {
    TaskError error;
  };
  std::variant<Join, Error> kind;

  std::string text() const {
    if (const auto* j = std::get_if<Join>(&kind)) return j->text;
    return std::get<Error>(kind).error.message();
  }
  std::string debug() const {
    if (const auto* j = std::get_if<Join>(&kind)) return fmt::format("Join({:?})", j->text);
    return "Error(" + std::get<Error>(kind).error.debug() + ")";
  }
};

template <typename TaskError>
struct End {
  std::string name;
  tl::expected<void, Cause<TaskError>> result;
  bool before_shutdown;

  std::string debug() const {
    return fmt::format("End {{ name: {:?}, result: {}, before_shutdown: {} }}", name,
                       result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")",
                       before_shutdown);
  }
};

template <typename TaskError>
struct Report {
  std::vector<End<TaskError>> ended;  // in the order the supervisor observed the ends

  std::size_t before_shutdown_count() const {
    std::size_t n = 0;
    for (const auto& e : ended) n += e.before_shutdown ? 1 : 0;
    return n;
  }
  // "{n} task(s) ended, {k} of them before shutdown was requested\n" then per entry
  // "  {name} ({label}): {cause text | returned}\n".
  std::string display() const {
    std::string out = fmt::format("{} task(s) ended, {} of them before shutdown was requested\n",
                                  ended.size(), before_shutdown_count());
    for (const auto& e : ended) {
      out += fmt::format("  {} ({}): {}\n", e.name,
                         e.before_shutdown ? "before shutdown" : "after shutdown",
                         e.result ? std::string("returned") : e.result.error().text());
    }
    return out;
  }
  std::string message() const { return display(); }
  std::string debug() const {
    std::string out = "Report { ended: [";
    for (std::size_t i = 0; i < ended.size(); ++i) {
      if (i > 0) out += ", ";
      out += ended[i].debug();
    }
    return out + "] }";
  }
};

// What a bounded drain found: every end recorded, and the names of the tasks that had not
// ended when it gave up (in start order; empty when every task ended).
template <typename TaskError>
struct Drained {
  Report<TaskError> report;
  std::vector<std::string> left;
};

template <typename TaskError>
class Supervisor {
 public:
  using TaskResult = tl::expected<void, TaskError>;
  using TaskHandle = blocking_future::JoinHandle<TaskResult>;

  // Starts the supervisor's own thread ("task supervisor"); keeps `stop`.
  [[nodiscard]] static tl::expected<Supervisor, task_kit::SpawnError> start(
      task_kit::CancellationToken stop) {
    auto [tx, rx] = task_kit::unbounded_queue<Ended>();
    auto [report_tx, report_rx] =
        task_kit::oneshot<tl::expected<Report<TaskError>, task_kit::Panic>>();
    auto ledger = std::make_shared<Ledger>();
    auto started = task_kit::spawn_detached(
        {"task supervisor", task_kit::task_stack_size},
        [rx = std::move(rx), report_tx = std::move(report_tx), ledger]() mutable {
          auto run = [&] { return supervise(rx, *ledger); };
          (void)report_tx.send(task_kit::detail::capture(run));
        });
    if (!started) return tl::unexpected(started.error());
    return Supervisor(std::move(stop), std::move(tx), std::move(report_rx), std::move(ledger));
  }

  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts `body` (returning TaskResult) on a new thread named `name` and tracks it. Does not
  // wait. A refused thread is an error value: nothing runs, nothing is recorded, and the stop
  // token is cancelled (the node cannot run without the task).
  template <typename F>
  [[nodiscard]] tl::expected<void, task_kit::SpawnError> spawn(
      std::string_view name, F body, std::size_t stack_size = task_kit::task_stack_size) {
    Tracked tracked = make_tracked(name);
    const std::uint64_t id = tracked.id;
    auto started = task_kit::spawn_detached(
        {std::string(name), stack_size},
        [tracked = std::move(tracked), body = std::optional<F>(std::move(body))]() mutable {
          auto outcome = task_kit::detail::capture(*body);
          // Whether the task ended before shutdown is decided when its body returns, not when
          // its captures are gone.
          const bool before_shutdown = !tracked.stop.is_cancelled();
          // The task and its captures are gone before its end is recorded, so `drain` never
          // returns while they live.
          body.reset();
          auto result = cause_of(tracked.id, outcome);
          finish(std::move(tracked), std::move(result), before_shutdown);
        });
    if (!started) {
      forget(id);
      return tl::unexpected(started.error());
    }
    return {};
  }

  // Hands over a task started by other means; its end is recorded like a spawned one. Never
  // blocks. A handle that gave its result out already records a `Join` cause "task {id} could
  // not be joined: channel closed" at once. A small watcher thread waits for the handle; when it
  // cannot be created the task runs unsupervised, the stop token is cancelled and the error is
  // returned.
  [[nodiscard]] tl::expected<void, task_kit::SpawnError> track(std::string_view name,
                                                               TaskHandle handle) {
    Tracked tracked = make_tracked(name);
    const std::uint64_t id = tracked.id;
    auto started = task_kit::spawn_detached(
        {std::string(name), task_kit::small_stack_size},
        [tracked = std::move(tracked), handle = std::move(handle)]() mutable {
          auto joined = handle.join();
          const bool before_shutdown = !tracked.stop.is_cancelled();
          tl::expected<void, Cause<TaskError>> result;
          if (joined) {
            result = cause_of(tracked.id, *joined);
          } else {
            result = tl::unexpected(Cause<TaskError>{typename Cause<TaskError>::Join{
                detail::unjoined_text(tracked.id, joined.error())}});
          }
          finish(std::move(tracked), std::move(result), before_shutdown);
        });
    if (!started) {
      forget(id);
      stop_.cancel();
      return tl::unexpected(started.error());
    }
    return {};
  }

  // Closes the intake, waits until every tracked task has ended and returns the report. An
  // exception that escaped the supervisor's own thread is raised again here.
  [[nodiscard]] Report<TaskError> drain() && {
    { auto closing = std::move(intake_); }
    auto r = report_.recv();
    if (!r) blocking_future::detail::sender_dropped();
    if (!*r) std::rethrow_exception(r->error().exception);
    return std::move(**r);
  }

  // As `drain`, but once `give_up` is cancelled it stops waiting and returns the ends recorded
  // until then with the names of the tasks still running (they go on running).
  [[nodiscard]] Drained<TaskError> drain(const task_kit::CancellationToken& give_up) && {
    { auto closing = std::move(intake_); }
    auto r = report_.recv(give_up);
    if (r) {
      if (!*r) std::rethrow_exception(r->error().exception);
      return Drained<TaskError>{std::move(**r), {}};
    }
    if (r.error().kind != task_kit::Failure::cancelled) blocking_future::detail::sender_dropped();
    std::lock_guard lock(ledger_->mutex);
    Drained<TaskError> drained{ledger_->report, {}};
    for (const auto& [id, name] : ledger_->running) drained.left.push_back(name);
    return drained;
  }

 private:
  struct Ended {
    End<TaskError> end;
    std::uint64_t id;
    task_kit::DropGuard guard;
  };
  // The tasks not yet ended and the ends recorded so far, for a drain that gives up.
  struct Ledger {
    std::mutex mutex;
    std::map<std::uint64_t, std::string> running;
    Report<TaskError> report;
  };
  // One tracked task's record, moved into its thread. Releasing it without recording the end
  // (the supervisor is gone) still cancels the stop token through the guard.
  struct Tracked {
    std::string name;
    std::uint64_t id;
    task_kit::CancellationToken stop;
    task_kit::DropGuard guard;
    task_kit::Sender<Ended> intake;
  };

  Supervisor(task_kit::CancellationToken stop, task_kit::Sender<Ended> intake,
             task_kit::OneshotReceiver<tl::expected<Report<TaskError>, task_kit::Panic>> report,
             std::shared_ptr<Ledger> ledger)
      : stop_(std::move(stop)),
        intake_(std::move(intake)),
        report_(std::move(report)),
        ledger_(std::move(ledger)) {}

  Tracked make_tracked(std::string_view name) {
    if (intake_.is_closed()) {
      detail::logger.error("task supervisor is gone; task runs unsupervised", {{"name", name}});
      stop_.cancel();
    }
    const std::uint64_t id = detail::next_task_id();
    {
      std::lock_guard lock(ledger_->mutex);
      ledger_->running.emplace(id, std::string(name));
    }
    return Tracked{std::string(name), id, stop_, task_kit::DropGuard{stop_}, intake_};
  }

  // A task that never ran (its thread was refused) is not waited for.
  void forget(std::uint64_t id) {
    std::lock_guard lock(ledger_->mutex);
    ledger_->running.erase(id);
  }

  static tl::expected<void, Cause<TaskError>> cause_of(
      std::uint64_t id, tl::expected<TaskResult, task_kit::Panic>& outcome) {
    if (!outcome) {
      return tl::unexpected(Cause<TaskError>{
          typename Cause<TaskError>::Join{detail::panic_text(id, outcome.error())}});
    }
    if (!*outcome) {
      return tl::unexpected(
          Cause<TaskError>{typename Cause<TaskError>::Error{std::move(outcome->error())}});
    }
    return {};
  }

  static void finish(Tracked tracked, tl::expected<void, Cause<TaskError>> result,
                     bool before_shutdown) {
    Ended ended{End<TaskError>{std::move(tracked.name), std::move(result), before_shutdown},
                tracked.id, std::move(tracked.guard)};
    // Fails only when the supervisor's thread is gone; the dropped record's guard then
    // cancels the stop token.
    (void)tracked.intake.try_send(std::move(ended));
  }

  static void log_end(const End<TaskError>& e) {
    if (e.result) {
      if (e.before_shutdown) {
        detail::logger.error("task returned before shutdown was requested; requesting shutdown",
                             {{"name", e.name}});
      } else {
        detail::logger.debug("task returned", {{"name", e.name}});
      }
      return;
    }
    const std::string cause = e.result.error().text();
    if (e.before_shutdown) {
      detail::logger.error("task ended before shutdown was requested; requesting shutdown",
                           {{"name", e.name}, {"cause", cause}});
    } else {
      detail::logger.debug("task ended", {{"name", e.name}, {"cause", cause}});
    }
  }

  // The supervisor's own thread: records ends until every sender of the intake is gone (the
  // supervisor drained or dropped, every tracked task ended).
  static Report<TaskError> supervise(task_kit::Receiver<Ended>& rx, Ledger& ledger) {
    Report<TaskError> report;
    for (;;) {
      auto first = rx.recv();
      if (!first) break;
      // Every end that is in already is recorded before any guard of this batch is released,
      // so tasks that ended together all keep their "before shutdown" label.
      std::vector<Ended> batch;
      batch.push_back(std::move(*first));
      while (auto more = rx.try_recv()) batch.push_back(std::move(*more));
      for (auto& e : batch) {
        log_end(e.end);
        {
          std::lock_guard lock(ledger.mutex);
          ledger.running.erase(e.id);
          ledger.report.ended.push_back(e.end);
        }
        report.ended.push_back(std::move(e.end));
      }
      batch.clear();  // releases the guards: the stop token is cancelled
    }
    return report;
  }

  task_kit::CancellationToken stop_;
  task_kit::Sender<Ended> intake_;
  task_kit::OneshotReceiver<tl::expected<Report<TaskError>, task_kit::Panic>> report_;
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace trelvon::task_supervisor
