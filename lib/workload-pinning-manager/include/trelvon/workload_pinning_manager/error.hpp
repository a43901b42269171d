// Errors of the pinning manager's loops and the outcome of one run.
//
// Messages:
//   PollLoopError: "poll: {backend error}", "maintenance loop closed",
//     "maintenance loop did not acknowledge batch", "pinned handle receiver closed"
//   MaintenanceError: "refresh pinnings: {backend error}", "maintenance loop force shutdown",
//     "refresh thread ended"
//   the unpin loop's error is the backend error itself
//   RunOutcome: "no loop failed", or "poll loop: {}", "maintenance loop: {}", "unpin loop: {}"
//     for each failed loop, in that order, joined by "; "
#pragma once

#include <trelvon/backend_postgres/error.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::workload_pinning_manager {

class PollLoopError {
 public:
  struct Poll {
    backend_postgres::Error error;
  };
  struct MaintenanceClosed {};
  struct MaintenanceNotAcknowledged {};
  struct PinnedHandleReceiverClosed {};
  using Variant =
      std::variant<Poll, MaintenanceClosed, MaintenanceNotAcknowledged, PinnedHandleReceiverClosed>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> PollLoopError(T v)  // NOLINT: implicit
      : v_(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }
  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;

 private:
  Variant v_;
};

class MaintenanceError {
 public:
  struct Refresh {
    backend_postgres::Error error;
  };
  struct ForceShutdown {};
  // The refresh thread is gone (it could not start, or it failed): nothing keeps the pins.
  struct RefreshThreadEnded {};
  using Variant = std::variant<Refresh, ForceShutdown, RefreshThreadEnded>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> MaintenanceError(T v)  // NOLINT: implicit
      : v_(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }
  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;

 private:
  Variant v_;
};

// How each of the three loops of one run ended; an absent error is a successful end.
struct RunOutcome {
  std::optional<PollLoopError> poll_error;
  std::optional<MaintenanceError> maintenance_error;
  std::optional<backend_postgres::Error> unpin_error;

  [[nodiscard]] bool any_failed() const { return poll_error || maintenance_error || unpin_error; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  // RunOutcome { poll_error: .., maintenance_error: .., unpin_error: .. }
  [[nodiscard]] std::string debug() const;
};

}  // namespace trelvon::workload_pinning_manager
