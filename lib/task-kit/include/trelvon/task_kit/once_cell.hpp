// A value made once, on first demand, by whichever caller gets there first.
//
//   OnceCell<Executable> cell;
//   auto exe = cell.get_or_try_init([&]() -> tl::expected<Executable, LoadError> { return load();
//   });
//
// Concurrent callers wait while one of them runs its producer. When the producer fails (returns
// an error or throws), nothing is stored, that caller gets its own failure back, and the next
// waiting caller (or the next call) runs its own producer. Once a value is stored it never
// changes; references to it stay valid for the cell's lifetime. Any thread may call anything.
// Waiting is not interruptible: it lasts as long as the running producer.
#pragma once

#include <tl/expected.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>

namespace trelvon::task_kit {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value if stored, else null; never blocks.
  [[nodiscard]] const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

  // `make` returns tl::expected<T, E>.
  template <typename F>
  [[nodiscard]] auto get_or_try_init(F&& make)
      -> tl::expected<std::reference_wrapper<const T>,
                      typename std::invoke_result_t<F&>::error_type> {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (value_) return std::cref(*value_);
      if (!running_) break;
      changed_.wait(lock);
    }
    running_ = true;
    lock.unlock();
    struct Release {
      OnceCell* cell;
      bool stored = false;
      ~Release() {
        std::lock_guard l(cell->mutex_);
        cell->running_ = false;
        // A stored value releases everyone; a failure lets one waiter try its producer.
        if (stored) {
          cell->changed_.notify_all();
        } else {
          cell->changed_.notify_one();
        }
      }
    } release{this};
    auto made = make();  // may throw: Release still runs
    if (!made) return tl::unexpected(std::move(made).error());
    lock.lock();
    value_.emplace(std::move(*made));
    release.stored = true;
    lock.unlock();
    return std::cref(*value_);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool running_ = false;
};

}  // namespace trelvon::task_kit
