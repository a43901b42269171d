// The one operation through which a component starts its long-running tasks.
//
//   tl::expected<void, SpawnError> bring_up(managed_spawner::Spawn& spawner, ...) {
//     return spawner.spawn("snapshot batcher", [rx = std::move(rx)]() mutable { run(rx); });
//   }
//
// A component knows only `Spawn`: its task body returns nothing (void) or
// `tl::expected<void, E>` with the component's own error type `E` (anything with
// `std::string message() const`, optionally `causes()` and `debug()`). The implementation
// decides where the task runs and what its failure becomes (the node's supervised spawner
// turns it into an error report for the task supervisor). A bring-up that receives a `Spawn&`
// passes the same reference on to the bring-ups it calls, so every task lands in one place.
//
// `spawn` does not wait. A thread the system refuses is returned as `SpawnError`; nothing
// runs then. Which threads may call `spawn` is the implementation's contract.
#pragma once

#include <trelvon/report_error/report.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelvon::managed_spawner {

template <typename E>
concept HasDebug = requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
};

// A component's task error with its type erased: keeps its text, its chain of causes, its
// debug form, and a way to make an error report whose top is the original error.
class AnyError {
 public:
  template <report_error::Describable E>
  explicit AnyError(E error) {
    message_ = error.message();
    if constexpr (report_error::HasCauses<E>) causes_ = error.causes();
    if constexpr (HasDebug<E>) {
      debug_ = error.debug();
    } else {
      debug_ = message_;
    }
    to_report_ = [e = std::make_shared<E>(std::move(error))](std::source_location at) {
      return report_error::Report::from(*e, at);
    };
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::string& debug() const { return debug_; }
  // A report whose top error is the original error (so `downcast<E>` finds it).
  [[nodiscard]] report_error::Report to_report(
      std::source_location at = std::source_location::current()) const {
    return to_report_(at);
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string debug_;
  std::function<report_error::Report(std::source_location)> to_report_;
};

using TaskOutcome = tl::expected<void, AnyError>;

// A move-only task body with its outcome type erased.
class TaskBody {
 public:
  template <typename F>
  explicit TaskBody(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  TaskOutcome operator()() { return impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual TaskOutcome call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    TaskOutcome call() override {
      using R = std::invoke_result_t<F&>;
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        auto r = fn();
        if (r) return {};
        return tl::unexpected(AnyError(std::move(r).error()));
      }
    }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class Spawn {
 public:
  virtual ~Spawn() = default;

  // Starts `body` as the task `name`. `body` returns void or tl::expected<void, E>.
  template <typename F>
  [[nodiscard]] tl::expected<void, task_kit::SpawnError> spawn(std::string_view name, F body) {
    return spawn_body(name, TaskBody(std::move(body)));
  }

  [[nodiscard]] virtual tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                                            TaskBody body) = 0;
};

}  // namespace trelvon::managed_spawner
