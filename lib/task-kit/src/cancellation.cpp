/*
 * Spreads a cancel through a tree of token states. Each state pairs a flag with a list of callback
 * nodes, and child links, waiter nodes and user callbacks all hang in such lists, so firing one
 * list reaches them all. The flag is set before the list is sealed and fired; whoever has a node
 * refused by a sealed list must handle the cancel itself. Removing a node waits for its firing on
 * another thread, so the node can be destroyed afterwards.
 */
#include <trelvon/task_kit/cancellation.hpp>

#include <atomic>
#include <memory>

namespace trelvon::task_kit {
namespace detail {

bool CallbackList::add(CallbackNode* node) {
  std::lock_guard lock(mutex_);
  // A refused node is not linked and will not fire; the caller has to act on the cancel instead.
  if (sealed_) return false;
  node->prev_ = tail_;
  node->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  node->linked_ = true;
  return true;
}

void CallbackList::remove(CallbackNode* node) {
  std::unique_lock lock(mutex_);
  if (node->linked_) {
    if (node->prev_ != nullptr) {
      node->prev_->next_ = node->next_;
    } else {
      head_ = node->next_;
    }
    if (node->next_ != nullptr) {
      node->next_->prev_ = node->prev_;
    } else {
      tail_ = node->prev_;
    }
    node->linked_ = false;
    return;
  }
  // An unlinked node may still be inside `fire` on another thread, so its owner must wait before
  // freeing it. On the firing thread itself that wait would never end, so a callback may remove
  // its own node.
  if (running_ == node && running_thread_ != std::this_thread::get_id()) {
    fired_.wait(lock, [&] { return running_ != node; });
  }
}

void CallbackList::fire_all(bool seal) {
  std::unique_lock lock(mutex_);
  // Sealing under the lock that `add` takes leaves no gap: a node is either linked in time to be
  // fired below or refused.
  if (seal) sealed_ = true;
  while (head_ != nullptr) {
    CallbackNode* node = head_;
    head_ = node->next_;
    if (head_ != nullptr) {
      head_->prev_ = nullptr;
    } else {
      tail_ = nullptr;
    }
    node->linked_ = false;
    running_ = node;
    running_thread_ = std::this_thread::get_id();
    // Callbacks run unlocked so that they can add or remove nodes here; the loop rereads `head_`
    // afterwards.
    lock.unlock();
    node->fire();
    lock.lock();
    // The callback may have destroyed `node`, so only the list's own members are touched from here
    // on.
    running_ = nullptr;
    running_thread_ = {};
    fired_.notify_all();
  }
}

bool CallbackList::sealed() const {
  std::lock_guard lock(mutex_);
  return sealed_;
}

class TokenState : public std::enable_shared_from_this<TokenState> {
 public:
  TokenState() = default;
  explicit TokenState(std::shared_ptr<TokenState> parent)
      : parent_(std::move(parent)), link_(this) {}
  ~TokenState() {
    if (parent_) parent_->callbacks_.remove(&link_);
  }
  TokenState(const TokenState&) = delete;
  TokenState& operator=(const TokenState&) = delete;

  // Called once right after construction of a child: links it under its parent.
  void attach() {
    // Kept out of the constructor because `cancel` needs `weak_from_this`, which is empty until a
    // `shared_ptr` owns the state.
    if (!parent_->callbacks_.add(&link_)) cancel();
  }
  void cancel() {
    // A callback may drop the last handle of this token (a CancelCallback destroying itself),
    // so the state holds itself alive until its firing is over. It cannot be taken only when
    // the last handle is already gone and the destructor waits in the parent for this firing
    // to end: then nobody can observe the cancellation any more.
    const std::shared_ptr<TokenState> keep = weak_from_this().lock();
    if (!keep) return;
    // Only the first caller fires the list; a later one returns at once, perhaps while callbacks
    // are still running.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks_.fire_all(/*seal=*/true);
  }
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  CallbackList& callbacks() { return callbacks_; }

 private:
  class ParentLink final : public CallbackNode {
   public:
    explicit ParentLink(TokenState* self) : self_(self) {}
    void fire() noexcept override { self_->cancel(); }

   private:
    TokenState* self_;
  };

  std::atomic<bool> cancelled_{false};
  CallbackList callbacks_;
  // A child keeps its parent alive, while the parent's list holds just a raw pointer to `link_`;
  // hence the removal in the destructor.
  std::shared_ptr<TokenState> parent_;
  ParentLink link_{this};
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
  auto s = std::make_shared<detail::TokenState>(state_);
  s->attach();
  return CancellationToken{std::move(s)};
}

void CancellationToken::cancel() const {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  return state_->is_cancelled();
}

bool CancellationToken::add_node(detail::CallbackNode* node) const {
  return state_->callbacks().add(node);
}

void CancellationToken::remove_node(detail::CallbackNode* node) const {
  state_->callbacks().remove(node);
}

bool CancellationToken::wait(Deadline deadline) const {
  if (is_cancelled()) return true;
  detail::Waiter waiter;
  detail::WakeNode node(&waiter);
  if (!add_node(&node)) return true;
  while (!is_cancelled()) {
    if (deadline.passed()) break;
    waiter.park_until(deadline.time());
  }
  // `node` and `waiter` are on this stack, so the list must let go of them before the return.
  remove_node(&node);
  return is_cancelled();
}

CancelCallback::CancelCallback(const CancellationToken& token, std::function<void()> fn)
    : token_(token), node_(std::move(fn)) {
  linked_ = token_.add_node(&node_);
  // The token was already cancelled, so `fn` runs here, inside the constructor.
  if (!linked_) node_.fn();
}

CancelCallback::~CancelCallback() {
  if (linked_) token_.remove_node(&node_);
}

}  // namespace trelvon::task_kit
