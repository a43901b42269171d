// The end of a VM driver thread as one error value, with the log event of how it ended.
//
//   auto join = blocking_future::spawn_thread(
//       [driver = std::move(d)]() mutable { return driver.run(); });
//   if (!join) return release_instance(join.error());
//   Handle<vm_driver::Error> handle{std::move(*join)};
//   auto end = std::move(handle).wait();   // *end: Driver(...) or Panicked(...)
//
// A driver loop never ends with success: its function returns its driver error. `wait`
// consumes the handle, blocks until the driver thread has ended and logs, with target
// `trelvon_vm_driver_thread`, either DEBUG "vm driver terminated" (field `error`: the driver
// error's debug form) or ERROR "vm driver thread panicked" (field `error`: the panic's opaque
// debug form). The events carry whatever log span is current on the waiting thread.
// Dropping a handle does not stop the driver; only its cancellation token does.
//
// `DriverError` is the driver loop's error type; it needs `std::string debug() const`.
#pragma once

#include <trelvon/blocking_future/blocking_future.hpp>
#include <trelvon/log/log.hpp>

#include <string>
#include <utility>
#include <variant>

namespace trelvon::vm_driver_thread {

namespace detail {
inline const log::Logger logger{"trelvon_vm_driver_thread"};
}

// The single outcome of a driver thread. It travels inside other errors: it has a debug form
// ("Driver(...)" | "Panicked(Panic { .. })") and no message text.
template <typename DriverError>
struct Error {
  struct Driver {
    DriverError error;
  };
  struct Panicked {
    task_kit::Panic payload;
  };
  std::variant<Driver, Panicked> kind;

  std::string debug() const {
    if (const auto* d = std::get_if<Driver>(&kind)) return "Driver(" + d->error.debug() + ")";
    return "Panicked(" + std::get<Panicked>(kind).payload.debug() + ")";
  }
};

template <typename DriverError>
class Handle {
 public:
  explicit Handle(blocking_future::JoinHandle<DriverError> join) : join_(std::move(join)) {}

  // Blocks until the driver thread has ended; logs how it ended. Fails with closed, logging
  // nothing, when an earlier `wait` took the end already.
  [[nodiscard]] tl::expected<Error<DriverError>, task_kit::WaitError> wait() && {
    auto r = join_.join();
    if (!r) return tl::unexpected(r.error());
    return classify(std::move(*r));
  }

  // The end of a driver run on the calling thread instead (its value, or what escaped it),
  // logged as `wait` logs a thread's end.
  [[nodiscard]] static Error<DriverError> end_of(blocking_future::ThreadResult<DriverError> run) {
    return classify(std::move(run));
  }

  // As `wait`, interruptible by a token or a deadline (then nothing is logged and the handle
  // can be waited on again); closed once the end was taken.
  [[nodiscard]] tl::expected<Error<DriverError>, task_kit::WaitError> wait(
      const task_kit::CancellationToken& token,
      task_kit::Deadline deadline = task_kit::Deadline::never()) {
    auto r = join_.join(token, deadline);
    if (!r) return tl::unexpected(r.error());
    return classify(std::move(*r));
  }

 private:
  static Error<DriverError> classify(blocking_future::ThreadResult<DriverError> result) {
    using E = Error<DriverError>;
    if (result) {
      detail::logger.debug("vm driver terminated", {{"error", result->debug()}});
      return E{typename E::Driver{std::move(*result)}};
    }
    detail::logger.error("vm driver thread panicked", {{"error", result.error().debug()}});
    return E{typename E::Panicked{std::move(result.error())}};
  }

  blocking_future::JoinHandle<DriverError> join_;
};

}  // namespace trelvon::vm_driver_thread
