/*
 * Turns process-control errors into two texts: `message()` to be read by people and `debug()` that
 * names the failing case. An outer error adds its own prefix and hands the rest to the same method
 * of the error it wraps, down to `IoError`, which asks the system for the text of an errno.
 * `causes()` yields the wrapped error's message without the outer prefix.
 */
#include <trelvon/managed_process/error.hpp>

#include <fmt/format.h>

#include <cstring>

namespace trelvon::managed_process {

namespace {
std::string system_text(int code) {
  char buf[256];
  // The GNU `strerror_r` may return a pointer to a static string and leave `buf` untouched, so the
  // returned pointer has to be used, not the buffer.
  return ::strerror_r(code, buf, sizeof buf);
}
}  // namespace

// `code` must not be 0: that value marks the free-text form, and the message would come out empty.
IoError IoError::from_errno(int code) {
  return IoError{code, {}};
}
IoError IoError::other(std::string text) {
  return IoError{0, std::move(text)};
}

std::string IoError::message() const {
  if (code == 0) return text;
  return fmt::format("{} (os error {})", system_text(code), code);
}

std::string IoError::debug() const {
  // `{:?}` quotes and escapes the text, so a newline inside it cannot break the line.
  if (code == 0) return fmt::format("Other({:?})", text);
  return fmt::format("Os {{ code: {} }}", code);
}

std::string SendSignalError::message() const {
  // `code` is read only for `Kind::Kill`.
  if (kind == Kind::ChildGone) return "child process is gone";
  return "kill: " + IoError::from_errno(code).message();
}

std::string SendSignalError::debug() const {
  if (kind == Kind::ChildGone) return "ChildGone";
  return fmt::format("Kill({})", code);
}

std::string KillAndWaitError::message() const {
  return (kind == Kind::Kill ? "kill: " : "wait: ") + error.message();
}

std::string KillAndWaitError::debug() const {
  return fmt::format("{}({})", kind == Kind::Kill ? "Kill" : "Wait", error.debug());
}

// Gives the number without a unit; callers append the "s". Whole seconds stay integers (10s gives
// "10"), the rest goes through a double (1'500'000'000 ns gives "1.5").
std::string format_seconds(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}", ns / 1'000'000'000);
  return fmt::format("{}", static_cast<double>(ns) / 1e9);
}

std::string ShutdownError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, GracefulTermination>) {
          return "graceful termination: " + k.error.message();
        } else if constexpr (std::is_same_v<K, GracefulTerminationWait>) {
          return "graceful termination wait: " + k.error.message();
        } else if constexpr (std::is_same_v<K, Kill>) {
          return "kill: " + k.error.message();
        } else {
          // This last branch takes `KillTimeout` by elimination and reads `elapsed`, so a new
          // alternative needs a branch of its own, here and in `debug()`.
          return fmt::format("process still running {}s after the kill", format_seconds(k.elapsed));
        }
      },
      kind);
}

std::vector<std::string> ShutdownError::causes() const {
  return std::visit(
      [](const auto& k) -> std::vector<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, KillTimeout>) {
          // A timeout wraps no other error, so its chain is empty.
          return {};
        } else {
          return {k.error.message()};
        }
      },
      kind);
}

std::string ShutdownError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, GracefulTermination>) {
          return "GracefulTermination(" + k.error.debug() + ")";
        } else if constexpr (std::is_same_v<K, GracefulTerminationWait>) {
          return "GracefulTerminationWait(" + k.error.debug() + ")";
        } else if constexpr (std::is_same_v<K, Kill>) {
          return "Kill(" + k.error.debug() + ")";
        } else {
          return fmt::format("KillTimeout {{ elapsed: {}s }}", format_seconds(k.elapsed));
        }
      },
      kind);
}

}  // namespace trelvon::managed_process
