// Child processes tied to the life of the node: started from one long-lived launcher thread
// with a parent-death signal, reaped as soon as they exit, stopped with SIGTERM, a bounded
// wait, SIGKILL and another bounded wait.
//
//   auto child = managed_process::spawn({.program = "/usr/bin/python3", .args = {"-c", "..."},
//                                        .env = {"PATH=/usr/bin"}});
//   if (!child) return error(child.error());
//   auto stopped = std::move(*child).shutdown(5s, 10s);   // SIGTERM, <=5 s, SIGKILL, <=10 s
//   if (!stopped) { log(stopped.error().error.message()); }  // the child comes back inside
//
// Launching: every child is forked by one process-wide launcher thread that lives until the
// process exits (the kernel's parent-death signal follows the thread that forked, not the
// process). The argument and environment vectors and the resolved program path are built
// before `fork`; between `fork` and `exec` the child only calls async-signal-safe functions:
// it clears the signal mask it inherited (the node blocks SIGTERM/SIGINT in every thread),
// asks for SIGTERM on the death of its parent, refuses to run when the node has already gone,
// and executes the program. Standard streams and the working directory are inherited, unless
// the command asks for a process group of its own (a Ctrl+C at the terminal then reaches the
// node only, which stops its children itself) or for its error output to be relayed: the
// launcher thread then copies the child's standard error to the node's and keeps its last
// line (`last_error_line`), so that a child that dies can say why.
//
// Reaping: the launcher thread watches every child through a process file descriptor and reaps
// it the moment it exits, whether or not anyone waits for it; a `Child` then only reads the
// recorded status. No zombie outlives its exit by more than one wake-up of that thread, except a
// child that leads its own process group: it takes the group with it. At its exit its status is
// recorded at once (without reaping it), the rest of the group gets SIGTERM (so that a trap or a
// cleanup runs), and SIGKILL a short wait (1 s) later; only then is the leader reaped, so that
// the group id named its group alone all along. A stop (`shutdown`) therefore ends the group
// shortly after the child's grace: at its exit after SIGTERM, or when SIGKILL ends it. Before the
// process exits, `end_process_groups` ends every group still there, whatever their leaders do.
//
// Ownership: a `Child` has one owner. Operations that may end it consume it and hand it back
// inside the error when they fail. Destroying a `Child` whose process still runs sends SIGKILL
// without waiting (the launcher reaps it). Signals go through the process file descriptor, so
// a reused process id is never signalled.
//
// Threads: `spawn` may be called from any thread; it waits for the launcher to fork and for the
// program to be executed (or to fail). A `Child` is used by one thread at a time.
#pragma once

#include <trelvon/managed_process/error.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::managed_process {

// Whether the child joins the node's process group or leads one of its own. A group of its
// own ends with the child: when the child exits, whatever is still in the group (processes it
// started and left behind) gets SIGTERM, then SIGKILL a second later, before the child is reaped.
enum class ProcessGroup : bool { inherit, own };
// Whether the child writes to the node's standard error directly or through the launcher,
// which keeps the last line.
enum class ErrorOutput : bool { inherit, relay };

// What to start. `program` without a slash is looked up on the node's PATH before forking.
// `env` is the child's whole environment, as "NAME=value" entries.
struct Command {
  std::string program;
  std::vector<std::string> args = {};  // after the program name
  std::vector<std::string> env = {};
  ProcessGroup process_group = ProcessGroup::inherit;
  ErrorOutput error_output = ErrorOutput::inherit;
  // When set, the child gets a pipe of its own for short progress reports, one line each, its
  // descriptor number in this environment variable; the launcher keeps the last line
  // (`last_progress_line`) and copies nothing.
  std::string progress_env = {};
};

// "exit status 3" | "killed by signal 9" | "wait status 1234" for a platform wait status.
[[nodiscard]] std::string describe_wait_status(int status);

namespace detail {
struct ChildState;
}

// How a stopped child ended; `status` is the platform's wait status.
struct ShutdownOutcome {
  enum class Kind : std::uint8_t { Exited, KillSent };
  Kind kind;
  int status;
  // "Exited(status)" | "KillSent(status)"
  std::string debug() const;
  friend bool operator==(const ShutdownOutcome&, const ShutdownOutcome&) = default;
};

class Child;

// An error together with the child it concerns.
template <typename E>
struct ErrorWithChild;

class Child {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Sends SIGKILL when the process has not exited yet; never waits.
  ~Child();

  // The process id (it may already be reaped).
  [[nodiscard]] int pid() const;
  // The wait status once the process has exited and been reaped.
  [[nodiscard]] std::optional<int> exit_status() const;
  // Cancelled once the process has exited and been reaped (and, with a relayed error output,
  // once what it wrote before its exit has been read).
  [[nodiscard]] task_kit::CancellationToken exited() const;
  // The last non-blank line the child wrote to its relayed error output (at most
  // `max_error_line_bytes`, the end of a longer line); empty when nothing is relayed.
  [[nodiscard]] std::string last_error_line() const;
  static constexpr std::size_t max_error_line_bytes = 1024;
  // The last non-blank line the child wrote to its progress pipe (`Command::progress_env`);
  // empty when it wrote none.
  [[nodiscard]] std::string last_progress_line() const;

  // Waits without limit for the exit.
  [[nodiscard]] int wait();
  // Waits at most `limit`: the exit status, or the child itself (still running) when the time
  // ran out first. A limit too large to add to the current instant waits without a deadline.
  [[nodiscard]] std::variant<int, Child> wait_with_timeout(Duration limit) &&;
  // Sends SIGKILL now; does not wait. Succeeds when the process has already exited.
  [[nodiscard]] tl::expected<void, IoError> send_kill();
  // SIGKILL, then a bounded wait.
  [[nodiscard]] tl::expected<std::variant<int, Child>, ErrorWithChild<KillAndWaitError>>
  kill_and_wait_with_timeout(Duration limit) &&;
  // SIGTERM, up to `graceful` for the exit, SIGKILL, up to `kill_wait` for the exit. Never sends
  // SIGKILL before `graceful` has passed, never sends SIGTERM twice.
  [[nodiscard]] tl::expected<ShutdownOutcome, ErrorWithChild<ShutdownError>> shutdown(
      Duration graceful, Duration kill_wait) &&;

  // "Child { child: Process { pid: 123 } }"
  [[nodiscard]] std::string debug() const;

 private:
  friend tl::expected<Child, IoError> spawn(Command command);
  explicit Child(std::shared_ptr<detail::ChildState> state);
  // SIGTERM through the process file descriptor.
  [[nodiscard]] tl::expected<void, SendSignalError> send_sigterm() const;

  std::shared_ptr<detail::ChildState> state_;
};

template <typename E>
struct ErrorWithChild {
  Child child;
  E error;
  std::string message() const { return error.message(); }
  // "ErrorWithChild { child: Child { .. }, error: <debug of error> }"
  std::string debug() const {
    return "ErrorWithChild { child: " + child.debug() + ", error: " + error.debug() + " }";
  }
};

// Starts the command as a managed child (see the banner). Errors: the program cannot be found
// or executed, the parent-death request failed, the node is already gone, or
// `end_process_groups` has run ("the process is exiting; no child is started any more").
[[nodiscard]] tl::expected<Child, IoError> spawn(Command command);

// For a process about to exit: every process group a child of ours leads (its leader running or
// just exited) gets SIGTERM, then, after at most `wait` (less once every such leader has been
// reaped), SIGKILL; nothing is started from then on. Without it, what a leader that outlives
// the exit (one that ignores SIGTERM) left in its group would outlive the process. Returns once
// the SIGKILLs are sent; any thread.
void end_process_groups(std::chrono::steady_clock::duration wait);

}  // namespace trelvon::managed_process
