// A move-only `void()` callable: holds lambdas that own move-only things (senders, replies).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace trelvon::task_kit {

// The target lives on the heap behind `impl_`, so a move hands over one pointer and leaves the
// source empty.
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f)  // NOLINT(google-explicit-constructor): a drop-in for std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Needs a target: `impl_` is null in a default-constructed or moved-from object, so test the
  // `bool` conversion first.
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    // Instantiated only when an lvalue is passed, so a move-only lambda compiles as long as it
    // arrives as an rvalue.
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace trelvon::task_kit
