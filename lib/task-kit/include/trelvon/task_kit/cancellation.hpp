// Cancellation tokens: a tree in which cancelling a token cancels all its descendants.
//
//   CancellationToken stop;                // a new root
//   auto mine = stop.child();              // cancelled with `stop`; cancelling it leaves `stop`
//   CancelCallback cb{mine, [&] { server.shutdown(); }};  // runs once, on the cancelling thread
//   mine.wait(Deadline::after(1s));        // true once cancelled, false when the deadline passed
//   { DropGuard g{stop.child()}; ... }     // cancels that token when the scope ends
//
// A token is a cheap shared handle (copying shares the same state). Every operation may be
// called from any thread; `cancel` is idempotent. Cancelling never blocks on other threads
// except to run the callbacks registered on the token and its descendants, which run on the
// cancelling thread before `cancel` returns, one at a time.
//
// A child keeps its parent's state alive; a parent holds no ownership of its children, so
// dropping every handle of a child frees it. A child made from a cancelled token is born
// cancelled.
#pragma once

#include <trelvon/task_kit/detail/waiter.hpp>
#include <trelvon/task_kit/time.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trelvon::task_kit {

namespace detail {
class TokenState;
}
class DropGuard;

class CancellationToken {
 public:
  CancellationToken();  // a new, uncancelled root

  [[nodiscard]] CancellationToken child() const;
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  // Blocks until the token is cancelled (true) or the deadline passes on the real clock
  // (false). Returns at once when already cancelled.
  bool wait(Deadline deadline = Deadline::never()) const;

  // A guard that cancels this token when destroyed (see DropGuard).
  [[nodiscard]] DropGuard drop_guard() const;

  // Internal hooks for the kit's waits: link a node fired on cancel. `add` returns false when
  // the token is already cancelled (the node is then not linked and will not fire).
  bool add_node(detail::CallbackNode* node) const;
  void remove_node(detail::CallbackNode* node) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Runs `fn` once when the token is cancelled, on the cancelling thread; when the token is
// already cancelled, runs it at once on the constructing thread, inside the constructor.
// After the destructor returns, `fn` is not running and never will run. (Destroying it from
// inside `fn` itself is allowed; `fn` must not wait for a thread that destroys it.)
class CancelCallback {
 public:
  CancelCallback(const CancellationToken& token, std::function<void()> fn);
  ~CancelCallback();
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  class Node final : public detail::CallbackNode {
   public:
    explicit Node(std::function<void()> f) : fn(std::move(f)) {}
    void fire() noexcept override { fn(); }
    std::function<void()> fn;
  };
  CancellationToken token_;
  Node node_;
  bool linked_ = false;
};

// Cancels its token when destroyed, unless disarmed. Move-only; a moved-from guard does
// nothing.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  DropGuard(DropGuard&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&& other) noexcept {
    if (this != &other) {
      if (token_) token_->cancel();
      token_ = std::exchange(other.token_, std::nullopt);
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;

  // Gives the token back without cancelling it; the guard then does nothing. A guard that
  // was disarmed already or moved from holds no token: it gives back nothing.
  std::optional<CancellationToken> disarm() { return std::exchange(token_, std::nullopt); }

 private:
  std::optional<CancellationToken> token_;
};

inline DropGuard CancellationToken::drop_guard() const {
  return DropGuard{*this};
}

}  // namespace trelvon::task_kit
