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

}  // namespace trelvon::fn_main_lifecycle::cancellation_utils
