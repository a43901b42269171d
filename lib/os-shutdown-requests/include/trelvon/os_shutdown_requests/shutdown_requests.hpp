// SIGINT and SIGTERM as shutdown requests, taken by one thread.
//
//   int main() {
//     if (auto b = os_shutdown_requests::block_shutdown_signals(); !b) ...   // FIRST, before any
//     thread
//     ... init, logging ...
//     auto ctrl_c = os_shutdown_requests::ctrl_c::install();             // InstallError on failure
//     auto term = os_shutdown_requests::termination::install();
//     ...
//     spawner.spawn("shutdown signal listener", [c = std::move(*ctrl_c), t = std::move(*term),
//                                                shutdown_requested, stop]() mutable {
//       os_shutdown_requests::shutdown_signal_listener(std::move(c), std::move(t),
//       shutdown_requested, stop);
//     });
//
// Signals are process-wide but delivered to any thread that does not block them. So the two
// signals are blocked in the main thread before any other thread exists (every thread started
// later inherits the mask), and are only ever taken from a signalfd by the listener. A blocked
// signal never has its default effect: one sent at any time after `block_shutdown_signals`
// stays pending until the listener takes it (deliveries that arrive while nobody reads merge
// into one, as the kernel keeps one pending instance per signal). A signal before
// `block_shutdown_signals` still ends the process.
//
// Receivers are move-only and owned by one thread at a time; `recv` may be interrupted by a
// token.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/error.hpp>

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace trelvon::os_shutdown_requests {

// Registering a listener failed; `code` is the system's errno value.
struct InstallError {
  int code;

  // "failed to register the shutdown request listener: {system text}"
  std::string message() const;
  std::vector<std::string> causes() const;
  // "InstallError { source: Os { code: 24, message: \"Too many open files\" } }"
  std::string debug() const;
};

// Blocks SIGINT and SIGTERM in the calling thread. Call it first in main, before any other
// thread starts, so that every thread inherits the mask.
[[nodiscard]] tl::expected<void, InstallError> block_shutdown_signals();

// Whether SIGINT or SIGTERM has arrived and waits, blocked, for the listener to take it: from the
// signal's arrival until the listener has taken it and cancelled its token, a stop can be seen
// here before any token says so. Cheap (one system call); never fails (false on an error).
// Threads: any.
[[nodiscard]] bool shutdown_signal_pending();

namespace detail {
// A signalfd for one signal, which the constructor blocks in the calling thread.
class SignalReceiver {
 public:
  [[nodiscard]] static tl::expected<SignalReceiver, InstallError> install(int signal);
  SignalReceiver(SignalReceiver&& other) noexcept;
  SignalReceiver& operator=(SignalReceiver&& other) noexcept;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  ~SignalReceiver();

  // Waits until the next (or an already pending) delivery and takes it. Fails only with
  // cancelled.
  [[nodiscard]] tl::expected<void, task_kit::WaitError> recv(
      const task_kit::CancellationToken& token);

  int fd() const { return fd_; }
  // Takes a pending delivery if there is one; never blocks.
  bool take();

 private:
  explicit SignalReceiver(int fd) : fd_(fd) {}
  int fd_ = -1;
};
}  // namespace detail

namespace ctrl_c {
// A registered listener for SIGINT (2).
class Receiver : public detail::SignalReceiver {
 public:
  explicit Receiver(detail::SignalReceiver r) : detail::SignalReceiver(std::move(r)) {}
};
[[nodiscard]] tl::expected<Receiver, InstallError> install();
}  // namespace ctrl_c

namespace termination {
// A registered listener for SIGTERM (15).
class Receiver : public detail::SignalReceiver {
 public:
  explicit Receiver(detail::SignalReceiver r) : detail::SignalReceiver(std::move(r)) {}
};
[[nodiscard]] tl::expected<Receiver, InstallError> install();
}  // namespace termination

// The body of the task "shutdown signal listener". Waits for the first of: SIGINT, SIGTERM,
// the cancellation of `stop` (none has priority). After `stop` it returns at once, silently.
// On SIGINT it cancels `shutdown_requested`, then logs INFO "Ctrl+C received; shutting down",
// on SIGTERM INFO "termination requested; shutting down" (target `trelvon_node`, no fields),
// then waits until `stop` is cancelled and returns. Later signals are taken by nobody and have
// no effect. Never fails.
void shutdown_signal_listener(ctrl_c::Receiver ctrl_c, termination::Receiver termination,
                              task_kit::CancellationToken shutdown_requested,
                              task_kit::CancellationToken stop);

}  // namespace trelvon::os_shutdown_requests
