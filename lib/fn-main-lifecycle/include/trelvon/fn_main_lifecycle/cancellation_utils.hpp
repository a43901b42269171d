// Cancel::after: cancel a token as soon as another one is cancelled, or it is cancelled itself.
//
//   auto after = Cancel::after(stop, shutdown_requested);  // armed: no thread, no wait
//   ... other waits ...
//   after.wait();                                          // until `stop` is cancelled
//
// While the returned value lives, cancelling `trigger` cancels `token`. `wait` blocks until
// `token` is cancelled (by the trigger or by anyone else). Destroying it disarms the trigger;
// nothing fires after the destructor returns. Any thread.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>

namespace trelvon::fn_main_lifecycle::cancellation_utils {

class Cancel {
 public:
  [[nodiscard]] static Cancel after(task_kit::CancellationToken token,
                                    const task_kit::CancellationToken& trigger) {
    return Cancel(std::move(token), trigger);
  }

  void wait() const { (void)token_.wait(); }

 private:
  Cancel(task_kit::CancellationToken token, const task_kit::CancellationToken& trigger)
      : token_(std::move(token)),
        callback_(
            std::make_unique<task_kit::CancelCallback>(trigger, [t = token_] { t.cancel(); })) {}

  task_kit::CancellationToken token_;
  std::unique_ptr<task_kit::CancelCallback> callback_;
};

// Bounds a wind-down: once `trigger` is cancelled, waits `grace` on `clock` and then calls
// `on_elapsed` and cancels `token`, unless `finish` came first.
//
//   auto watch = GraceWatch::start(stop, drain, 30s, [] { log "grace elapsed" });
//   ... run until everything has ended ...
//   watch->finish();                      // the drain completed in time: nothing is cancelled
//
// The watch runs on a thread of its own ("shutdown grace"); `finish` (also run by the
// destructor) stops it and joins it. After `finish` returns, `on_elapsed` is not running and
// never will. Owned by one thread.
class GraceWatch {
 public:
  [[nodiscard]] static tl::expected<GraceWatch, task_kit::SpawnError> start(
      task_kit::CancellationToken trigger, task_kit::CancellationToken token,
      task_kit::Duration grace, std::function<void()> on_elapsed,
      const task_kit::Clock& clock = task_kit::system_clock());

  GraceWatch(GraceWatch&&) noexcept = default;
  GraceWatch& operator=(GraceWatch&&) noexcept = default;
  ~GraceWatch() { finish(); }

  void finish();

 private:
  GraceWatch(task_kit::CancellationToken done, task_kit::Thread thread)
      : done_(std::move(done)), thread_(std::move(thread)) {}
  task_kit::CancellationToken done_;
  task_kit::Thread thread_;
};

}  // namespace trelvon::fn_main_lifecycle::cancellation_utils
