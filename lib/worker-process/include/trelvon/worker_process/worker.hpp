// One worker process: started, waited for until it attaches to the worker bridge under its
// reservation, spoken to through the envelope protocol, and stopped again.
//
//   auto reservation = Registry::reserve(registry);
//   auto params = spec.prepare_spawn_params(reservation.id());
//   auto worker = worker_process::spawn(std::move(reservation), std::move(params), stop,
//                                       [] { /* the worker's stream ended by itself */ });
//   if (!worker) return fail(worker.error().message());
//   worker->sender->send_action(...);
//   auto stopped = std::move(worker->handle).shutdown();   // at most about 5 + 10 s
//
// `spawn` blocks the calling thread: it starts the process, waits up to the attach timeout
// (`default_attach_timeout` unless the params say otherwise) for
// the worker's `WorkerHello` (or until `stop` is cancelled, or the process exits), then starts
// the worker's protocol thread. A worker still not attached at a tenth of the bound is named
// at WARN: alive, and which user module it imports, from the worker's own report on its
// progress pipe ("importing {module}" | "imports done"); a timeout names that module too. On every
// failure after the start the process is stopped (SIGTERM, 5 s, SIGKILL, 10 s) and the reservation
// is dropped, so a late attach is refused.
//
// Every worker leads a process group of its own, so that a Ctrl+C at the terminal reaches the
// node alone and the node stops its workers in order; and its error output is relayed through
// the node, so that a worker that exits before it attaches fails with its exit status and the
// last line it wrote there (and the user module whose import ended it, from its progress pipe).
//
// `Handle` owns the child, the protocol thread and the worker's cancellation token. Destroying
// a `Handle` cancels the token, joins the protocol thread (pending actions fail as handed over)
// and kills the process without waiting (it is reaped by the launcher). `shutdown` does the same
// gracefully and reports a failed stop.
//
// `on_ended` runs once on the protocol thread when the worker's stream ends, its protocol fails,
// or its process exits, by itself (not through the handle's token): the worker is gone and must
// be replaced. The process's exit closes the protocol one second later (what the process wrote
// before its exit arrives meanwhile) even when the stream stays open, as it does while a process
// the worker started holds the connection: the actions in flight are then lost at once. The
// stream itself is ended by the node's side at the same moment (the bridge ends the call), so
// that such a process holds up nothing: neither the bridge server's stop nor a drain.
//
// The worker's process group ends with it (see managed-process): when the worker exits, or a
// stop's SIGKILL ends it, whatever its actions started and left in its group gets SIGTERM, then
// SIGKILL a second later.
//
// Threads: `spawn` from any thread; a `Handle` is used by one thread at a time.
#pragma once

#include <trelvon/managed_process/child.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>
#include <trelvon/worker_reservation/registry.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace trelvon::worker_process {

using namespace std::chrono_literals;
using Reservation = worker_reservation::Reservation<worker_message_protocol::Channels>;
using Duration = std::chrono::steady_clock::duration;

struct ShutdownParams {
  Duration tasks_graceful_shutdown_timeout = 5s;
  Duration graceful_termination_wait = 5s;
  Duration kill_wait = 10s;

  // SIGTERM, the graceful wait, SIGKILL, the kill wait.
  [[nodiscard]] tl::expected<managed_process::ShutdownOutcome,
                             managed_process::ErrorWithChild<managed_process::ShutdownError>>
  shutdown_child_process(managed_process::Child child) const;
};

// How long a worker may take to attach by default: a Python worker's start and its user
// modules' imports on a busy machine (TRELVON_WORKER_ATTACH_TIMEOUT_MS sets it in the node).
inline constexpr Duration default_attach_timeout = 120s;

struct SpawnParams {
  managed_process::Command command;
  Duration attach_timeout = default_attach_timeout;
  ShutdownParams shutdown = {};
};

// What turns a reservation id into the command of one worker.
class Spec {
 public:
  virtual ~Spec() = default;
  [[nodiscard]] virtual SpawnParams prepare_spawn_params(worker_reservation::Id id) const = 0;
};

struct SpawnError {
  struct Spawn {
    managed_process::IoError error;
  };
  struct ReservationWaitTimeout {
    Duration timeout;
    // The user module the worker said it was importing when the bound passed (empty: none, or
    // its imports were done), and whether it said the same at a tenth of the bound: an import
    // that does not end rather than a start that is merely slow.
    std::string importing = {};
    bool stalled = false;
  };
  struct ReservationWaitError {
    worker_reservation::ReservationCancelledError error;
  };
  // The caller's stop token was cancelled while the worker was attaching.
  struct Interrupted {};
  // The process ended before it attached; `status` is its wait status.
  struct Exited {
    int status;
    std::string last_error_line;  // empty when it wrote nothing
    // The user module it said it was importing when it ended (empty: none, or its imports were
    // done): that import ended the process.
    std::string importing = {};
  };
  std::variant<Spawn, ReservationWaitTimeout, ReservationWaitError, Interrupted, Exited> kind;

  // "spawn: {}" | "timed out after waiting for worker to attach" (then, when the worker said
  // so, ": it was alive and still importing the user module {}") | "reservation wait: {}" |
  // "interrupted while waiting for worker to attach" |
  // "worker exited before it attached ({exit status 1 | killed by signal 9}): {last line}"
  // (without ": {last line}" when it wrote nothing; with ": importing the user module {} ended
  // the process" before it when the process ended during that import)
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

class Handle {
 public:
  Handle(Handle&&) noexcept;
  // Stops this handle's worker (as the destructor does) and takes the other's.
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  [[nodiscard]] int pid() const;

  // Cancels the worker's token and joins its protocol thread, then stops the process (SIGTERM,
  // wait, SIGKILL, wait). A failed stop kills the process anyway and is returned.
  [[nodiscard]] tl::expected<void, managed_process::ShutdownError> shutdown() &&;

 private:
  friend struct SpawnedWorker;
  friend tl::expected<struct SpawnedWorker, SpawnError> spawn(Reservation, SpawnParams,
                                                              const task_kit::CancellationToken&,
                                                              std::function<void()>);
  Handle(managed_process::Child child, task_kit::Thread protocol_thread,
         task_kit::CancellationToken token, ShutdownParams params,
         task_kit::CancellationToken stream_end);
  void stop_tasks();
  void end_stream();

  std::optional<managed_process::Child> child_;
  task_kit::Thread protocol_thread_;
  task_kit::CancellationToken token_;
  // Ends the worker's stream at the bridge: `exit_drain` after the process exits, or once the
  // handle has stopped or killed it.
  task_kit::CancellationToken stream_end_;
  std::unique_ptr<task_kit::CancelCallback> on_exit_;
  ShutdownParams params_;
  bool owner_ = true;  // false once moved from
};

struct SpawnedWorker {
  Handle handle;
  std::shared_ptr<worker_message_protocol::Sender> sender;
};

[[nodiscard]] tl::expected<SpawnedWorker, SpawnError> spawn(Reservation reservation,
                                                            SpawnParams params,
                                                            const task_kit::CancellationToken& stop,
                                                            std::function<void()> on_ended = {});

}  // namespace trelvon::worker_process
