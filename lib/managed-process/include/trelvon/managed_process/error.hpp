// Errors of starting and stopping child processes, with their exact one-line texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::managed_process {

// An operating-system error: an errno value, or a general error with its own text
// (`code` 0).
struct IoError {
  int code = 0;
  std::string text;  // set for general errors; otherwise the system's text of `code`

  static IoError from_errno(int code);
  static IoError other(std::string text);
  // The system text ("No such file or directory") or the general text.
  std::string message() const;
  // "Os { code: 2 }" | "Other(\"...\")"
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Sending a signal to the child failed.
struct SendSignalError {
  enum class Kind : std::uint8_t { ChildGone, Kill };
  Kind kind = Kind::ChildGone;
  int code = 0;  // errno of the failed signal (Kill)

  // "child process is gone" | "kill: {system text}"
  std::string message() const;
  // "ChildGone" | "Kill(3)"
  std::string debug() const;
  friend bool operator==(const SendSignalError&, const SendSignalError&) = default;
};

struct GracefulTerminationError {
  SendSignalError inner;
  std::string message() const { return inner.message(); }
  std::string debug() const { return "GracefulTerminationError { inner: " + inner.debug() + " }"; }
};

struct KillAndWaitError {
  enum class Kind : std::uint8_t { Kill, Wait };
  Kind kind = Kind::Kill;
  IoError error;
  // "kill: {}" | "wait: {}"
  std::string message() const;
  std::string debug() const;
};

// The stop sequence failed.
struct ShutdownError {
  struct GracefulTermination {
    GracefulTerminationError error;
  };
  struct GracefulTerminationWait {
    IoError error;
  };
  struct Kill {
    KillAndWaitError error;
  };
  struct KillTimeout {
    std::chrono::nanoseconds elapsed;
  };
  std::variant<GracefulTermination, GracefulTerminationWait, Kill, KillTimeout> kind;

  // "graceful termination: {}" | "graceful termination wait: {}" | "kill: {}" |
  // "process still running {}s after the kill"
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;
};

// Formats seconds the way the stop messages show them: whole seconds without a fraction.
std::string format_seconds(std::chrono::nanoseconds d);

}  // namespace trelvon::managed_process
