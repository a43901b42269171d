/*
 * Starts a worker process, waits in short slices until it claims its reservation, then serves its
 * protocol on a dedicated thread and hands the caller a `Handle` that can stop all of it. Three
 * tokens tie the parts together: the handle's own token, the child's exit token and the bridge's
 * stream-end token. `spawn` turns each failed wait into a `SpawnError` while the child is still
 * readable, and only then stops the child. Stopping a running worker has a fixed order: cancel the
 * token, join the protocol thread, stop the process, end the stream.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/worker_process/worker.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace trelvon::worker_process {

namespace {
const log::Logger logger{"trelvon_worker_process"};

// How long the stream of a worker whose process has exited may still deliver what the process
// wrote before its exit.
constexpr auto exit_drain = std::chrono::seconds(1);

std::string seconds_text(Duration d) {
  return managed_process::format_seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Truncates towards zero: 1999 microseconds gives 1.
std::int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the worker last said on its progress pipe: the user module it imports (empty when
// none), and whether it said its imports were done.
struct Progress {
  std::string importing;
  bool imported = false;
};
// Judges by the latest line alone. "importing app.actions" gives {"app.actions", false}, "imports
// done" gives {"", true}, and any other text, or none, gives {"", false}.
Progress progress_of(const managed_process::Child& child) {
  const std::string line = child.last_progress_line();
  constexpr std::string_view prefix = "importing ";
  if (line.starts_with(prefix)) return {line.substr(prefix.size()), false};
  return {"", line == "imports done"};
}
}  // namespace

// Consumes the child. When the stop fails, the child comes back inside the error, so the caller
// decides when it is destroyed.
tl::expected<managed_process::ShutdownOutcome,
             managed_process::ErrorWithChild<managed_process::ShutdownError>>
ShutdownParams::shutdown_child_process(managed_process::Child child) const {
  return std::move(child).shutdown(graceful_termination_wait, kill_wait);
}

// `Interrupted` is handled by the final `else`, so a new alternative without a branch of its own
// would compile and report an interruption. The same holds for `debug`.
std::string SpawnError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Spawn>) {
          return "spawn: " + k.error.message();
        } else if constexpr (std::is_same_v<K, ReservationWaitTimeout>) {
          if (k.importing.empty()) return "timed out after waiting for worker to attach";
          return "timed out after waiting for worker to attach: it was alive and still importing "
                 "the user module " +
                 k.importing;
        } else if constexpr (std::is_same_v<K, ReservationWaitError>) {
          return "reservation wait: " + k.error.message();
        } else if constexpr (std::is_same_v<K, Exited>) {
          // Built from left to right: status, then import, then last line. With exit status 1,
          // module app.actions and last line "boom" the tail reads "(exit status 1): importing the
          // user module app.actions ended the process: boom".
          auto text = fmt::format("worker exited before it attached ({})",
                                  managed_process::describe_wait_status(k.status));
          // Said before the import's end: the import itself ended the process (os._exit, a
          // signal, a crash in an extension), which a failed import does not.
          if (!k.importing.empty()) {
            text += ": importing the user module " + k.importing + " ended the process";
          }
          if (!k.last_error_line.empty()) text += ": " + k.last_error_line;
          return text;
        } else {
          return "interrupted while waiting for worker to attach";
        }
      },
      kind);
}

// Keeps what `message` drops, such as the timeout and `stalled`. `{:?}` quotes and escapes the
// strings, so an empty one still shows as "".
std::string SpawnError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Spawn>) {
          return "Spawn(" + k.error.debug() + ")";
        } else if constexpr (std::is_same_v<K, ReservationWaitTimeout>) {
          return fmt::format(
              "ReservationWaitTimeout {{ timeout: {}s, importing: {:?}, stalled: {} }}",
              seconds_text(k.timeout), k.importing, k.stalled);
        } else if constexpr (std::is_same_v<K, ReservationWaitError>) {
          return "ReservationWaitError(" + k.error.debug() + ")";
        } else if constexpr (std::is_same_v<K, Exited>) {
          return fmt::format("Exited {{ status: {}, last_error_line: {:?}, importing: {:?} }}",
                             k.status, k.last_error_line, k.importing);
        } else {
          return "Interrupted";
        }
      },
      kind);
}

Handle::Handle(managed_process::Child child, task_kit::Thread protocol_thread,
               task_kit::CancellationToken token, ShutdownParams params,
               task_kit::CancellationToken stream_end)
    : child_(std::move(child)),
      protocol_thread_(std::move(protocol_thread)),
      token_(std::move(token)),
      stream_end_(std::move(stream_end)),
      params_(params) {
  // The callback captures a copy of the stream token and not `this`, so it stays valid when the
  // handle is moved. Holding it through a pointer lets a move pass it on without registering it
  // again.
  on_exit_ = std::make_unique<task_kit::CancelCallback>(child_->exited(), [end = stream_end_] {
    (void)task_kit::system_clock().add_timer(task_kit::Deadline::after(exit_drain).time(), end);
  });
}

// The tokens are copied, so both handles refer to the same worker for a moment. Clearing the
// source's `owner_` keeps its destructor from cancelling the worker that now belongs here.
Handle::Handle(Handle&& other) noexcept
    : child_(std::move(other.child_)),
      protocol_thread_(std::move(other.protocol_thread_)),
      token_(other.token_),
      stream_end_(other.stream_end_),
      on_exit_(std::move(other.on_exit_)),
      params_(other.params_),
      owner_(std::exchange(other.owner_, false)) {
  // A moved-from optional still holds a value; the reset makes `pid()` on the source return 0.
  other.child_.reset();
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this check a self-assignment would cancel and join the very worker it is meant to
  // keep.
  if (this != &other) {
    // The old thread has to be joined and the old tokens cancelled before the lines below
    // overwrite them.
    stop_tasks();
    end_stream();
    child_ = std::move(other.child_);
    other.child_.reset();
    protocol_thread_ = std::move(other.protocol_thread_);
    token_ = other.token_;
    stream_end_ = other.stream_end_;
    on_exit_ = std::move(other.on_exit_);
    params_ = other.params_;
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

// After `shutdown` the thread is already joined and `child_` is empty, so no process is left to
// kill. On a moved-from handle both calls do nothing.
Handle::~Handle() {
  stop_tasks();
  // The process is killed as `child_` goes: nothing more is read from its stream.
  end_stream();
}

// 0 means that there is no child any more, after a move or `shutdown`. It must not be passed to
// `kill`, where 0 addresses the caller's own process group.
int Handle::pid() const {
  return child_ ? child_->pid() : 0;
}

// Cancelling comes first because the loop runs under a child of this token; joining first would
// wait until the worker ended by itself. The cancelled token also tells the thread to skip
// `on_ended`. This must not run on the protocol thread, which cannot join itself, so `on_ended`
// must not destroy or shut down its own handle.
void Handle::stop_tasks() {
  if (!owner_) return;
  token_.cancel();
  if (protocol_thread_.joinable()) protocol_thread_.join();
}

void Handle::end_stream() {
  if (owner_) stream_end_.cancel();
}

tl::expected<void, managed_process::ShutdownError> Handle::shutdown() && {
  logger.info("shutting down worker", {{"pid", pid()}});
  stop_tasks();
  if (child_ && child_->exit_status()) {
    // The process ended by itself and has been reaped: nothing is left to signal.
    logger.debug("worker child process exited",
                 {{"shutdown_outcome",
                   managed_process::ShutdownOutcome{managed_process::ShutdownOutcome::Kind::Exited,
                                                    *child_->exit_status()}
                       .debug()}});
    child_.reset();
  }
  if (child_) {
    auto child = std::move(*child_);
    // Emptied before the stop begins, so the handle's destructor finds no child to kill a second
    // time.
    child_.reset();
    auto stopped = params_.shutdown_child_process(std::move(child));
    if (!stopped) {
      // The error is moved out first, because the next block destroys the returned child at its
      // closing brace. That ends the process before the stream is closed and the error returned.
      auto error = std::move(stopped.error().error);
      { auto killed = std::move(stopped.error().child); }
      logger.warn("worker child process killed after its stop failed", {{"error", error.debug()}});
      end_stream();
      return tl::unexpected(std::move(error));
    }
    logger.debug("worker child process exited", {{"shutdown_outcome", stopped->debug()}});
  }
  end_stream();
  logger.info("worker shutdown complete");
  return {};
}

tl::expected<SpawnedWorker, SpawnError> spawn(Reservation reservation, SpawnParams params,
                                              const task_kit::CancellationToken& stop,
                                              std::function<void()> on_ended) {
  // Set here over whatever the params hold; the `Exited` error below takes its last line from the
  // relayed output.
  params.command.process_group = managed_process::ProcessGroup::own;
  params.command.error_output = managed_process::ErrorOutput::relay;
  auto child = managed_process::spawn(std::move(params.command));
  if (!child) return tl::unexpected(SpawnError{SpawnError::Spawn{child.error()}});

  // The wait ends early when the caller stops or the process exits.
  const task_kit::CancellationToken attaching = stop.child();
  // The wait looks at the worker every tenth of the bound: the first word on a worker slow to
  // attach comes well before the bound, and again once it names the module it imports.
  std::optional<Progress> early;  // the first import the worker was seen in
  const auto started = std::chrono::steady_clock::now();
  // Run at once as a lambda so that the exit callback lives only as long as the wait. It is gone
  // before the reservation and the child are moved on.
  auto channels = [&] {
    task_kit::CancelCallback on_exit(child->exited(), [attaching] { attaching.cancel(); });
    const auto bound = task_kit::Deadline::after(params.attach_timeout);
    // The default 120 s gives slices of 12 s. A timeout of 5 ms would give 0.5 ms and is raised to
    // 1 ms, which keeps the loop from spinning on tiny waits.
    const auto step = std::max<Duration>(params.attach_timeout / 10, std::chrono::milliseconds(1));
    bool said = false;
    for (;;) {
      auto got =
          reservation.wait_until(attaching, std::min(bound, task_kit::Deadline::after(step)));
      // Only a slice that timed out before the whole bound has passed is tried again. Success,
      // cancellation and interruption return at once.
      if (got || got.error().kind != worker_reservation::WaitError::Kind::TimedOut ||
          bound.passed()) {
        return got;
      }
      Progress now = progress_of(*child);
      // True only for the first import seen, so there are at most two warnings. With 12 s slices,
      // a worker silent at 12 s is logged as alive, then named at 24 s if it reports app.actions
      // by then; later slices stay quiet even when the module changes.
      const bool named = !now.importing.empty() && !early;
      if (said && !named) continue;
      const log::Fields fields{{"pid", child->pid()},
                               {"waited_ms", millis(std::chrono::steady_clock::now() - started)},
                               {"attach_timeout_ms", millis(params.attach_timeout)},
                               {"module", now.importing}};
      if (named) {
        logger.warn("worker has not attached yet; it is alive and importing the user module " +
                        now.importing,
                    fields);
        // Moved only after the log call has used it. This first module is what a timeout is
        // compared with.
        early = std::move(now);
      } else if (now.imported) {
        logger.warn("worker has not attached yet; it is alive and its imports are done", fields);
      } else {
        logger.warn("worker has not attached yet; it is alive", fields);
      }
      said = true;
    }
  }();
  { auto done = std::move(reservation); }  // a late attach finds no reservation
  if (!channels) {
    SpawnError error;
    switch (channels.error().kind) {
      case worker_reservation::WaitError::Kind::TimedOut: {
        Progress now = progress_of(*child);
        // Worked out before `now.importing` is moved into the error. If app.actions was the first
        // import seen and is still reported at the bound, this is true; if the worker has gone on
        // to another module, or no slice saw an import, it is false.
        const bool stalled =
            !now.importing.empty() && early.has_value() && early->importing == now.importing;
        error = SpawnError{SpawnError::ReservationWaitTimeout{params.attach_timeout,
                                                              std::move(now.importing), stalled}};
        break;
      }
      case worker_reservation::WaitError::Kind::Cancelled:
        error = SpawnError{SpawnError::ReservationWaitError{{channels.error().reservation_id}}};
        break;
      case worker_reservation::WaitError::Kind::Interrupted:
        // The caller's stop and the process's exit both cancel `attaching` and arrive as the same
        // kind. The exit status tells them apart, and the caller's stop wins when both have
        // happened.
        if (auto status = child->exit_status(); status && !stop.is_cancelled()) {
          error = SpawnError{SpawnError::Exited{*status, child->last_error_line(),
                                                std::move(progress_of(*child).importing)}};
        } else {
          error = SpawnError{SpawnError::Interrupted{}};
        }
        break;
    }
    // The error is complete by now, since its status, last line and module are read from the child
    // that is moved away here. A failed stop is only logged and does not replace the reason the
    // attach failed.
    auto stopped = params.shutdown.shutdown_child_process(std::move(*child));
    logger.debug("worker process shut down after failed payload wait",
                 {{"error", error.debug()},
                  {"shutdown_result", stopped ? stopped->debug() : stopped.error().debug()}});
    return tl::unexpected(std::move(error));
  }
  logger.debug("worker process connected", {{"pid", child->pid()}});

  // Not a child of `stop`: once the worker is attached, cancelling `stop` no longer ends it, only
  // its handle does.
  task_kit::CancellationToken token;
  // Copied out before `setup` takes the channels, for the handle and for the failure path below.
  const task_kit::CancellationToken stream_end = channels->stream_end;
  auto [sender, loop] = worker_message_protocol::setup(std::move(*channels));
  // The thread gets copies of the exit token and the pid, because the child itself moves into the
  // handle while the thread runs. `on_ended` may therefore be called before `spawn` has returned.
  auto thread = task_kit::Thread::spawn(
      {.name = "worker-protocol", .stack_size = task_kit::task_stack_size},
      [loop = std::move(loop), token, exited = child->exited(), pid = child->pid(),
       on_ended = std::move(on_ended)]() mutable {
        try {
          // The stream may outlive the process (a process it started holds the connection):
          // the process's exit closes the protocol too, once what it wrote before has had
          // `exit_drain` to arrive, so the actions in flight are reported lost at once.
          const task_kit::CancellationToken serving = token.child();
          // The exit cancels `serving` and leaves `token` alone. That difference is how the code
          // after the loop tells a worker that ended by itself from one stopped through its
          // handle.
          task_kit::CancelCallback on_exit(exited, [serving] {
            (void)task_kit::system_clock().add_timer(task_kit::Deadline::after(exit_drain).time(),
                                                     serving);
          });
          (void)loop.run(serving);
          if (exited.is_cancelled() && !token.is_cancelled()) {
            logger.debug("worker process exited; its message protocol is closed", {{"pid", pid}});
          }
          // Decided by the token and not by the loop's result: a process exit leaves `token`
          // uncancelled, so `on_ended` runs, while a handle's stop skips it.
          if (token.is_cancelled()) {
            logger.debug("worker message protocol loop has just shut down via future cancellation");
          } else if (on_ended) {
            on_ended();
          }
        } catch (const std::exception& e) {
          logger.error("worker protocol thread failed", {{"error", e.what()}});
        } catch (...) {
          logger.error("worker protocol thread failed");
        }
      });
  // No handle exists yet to clean up, so the process is stopped and the stream ended by hand, in
  // the order `shutdown` uses. The caller sees a `Spawn` error carrying the thread's error code,
  // and `on_ended` is not called.
  if (!thread) {
    auto stopped = params.shutdown.shutdown_child_process(std::move(*child));
    (void)stopped;
    stream_end.cancel();
    return tl::unexpected(
        SpawnError{SpawnError::Spawn{managed_process::IoError::from_errno(thread.error().code)}});
  }
  return SpawnedWorker{
      Handle(std::move(*child), std::move(*thread), token, params.shutdown, stream_end),
      std::move(sender)};
}

}  // namespace trelvon::worker_process
