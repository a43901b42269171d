// The demand registry: waiting VMs declare the promise ids they wait for, one poller per
// source collects that demand, looks the keys up and delivers what it finds into per-VM
// buffers, and the VM takes its settlements from there.
//
//   auto [ack_tx, ack_rx] = task_kit::unbounded_queue<SleepKey>();
//   auto [registrar, driver] = state<std::uint64_t, SleepKey>(ack_tx);
//   auto handle = registrar.subscribe(vm_id);                  // VM side, one per VM
//   auto items = handle.wait(waiting_ids, stop);               // blocks until something is due
//   // poller side:
//   if (auto keys = driver.collect_demand()) for (k : found(*keys)) driver.deliver(k.vm_id, k);
//   auto fresh = driver.collect_demand(Demand::fresh);  // only what no collection took yet
//
// Keys are (`vm_id`, `promise_state_id`) records (`CompletionKey`, `SleepKey`); an item names
// the promise it settles through `ItemPromiseId<Item>`.
//
// Lifecycle: `state` makes one `DemandRegistrar` and one `PollDriver`. Dropping the
// `PollDriver` closes the registry: every VM is woken, and one with nothing buffered gets
// `poller_gone`. The closing token (`PollDriver::closing`) is cancelled once every registrar and
// every `SettlementsHandle` is gone. Dropping a `SettlementsHandle` unsubscribes its VM (unless a
// newer subscription replaced it).
//
// Threads: all operations may be called from any thread. Lock order: a shard lock (shared),
// then an entry lock; no lock is held across a wait. No lost wake-up: the VM signals the poller
// after releasing its entry lock and then waits on its entry's single-permit notify, which a
// delivery in between leaves armed; the poller creates its wait before it collects demand.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::promise_settlement_demand_registry {

// The promise an item settles. Items that are the promise id itself need nothing more; others
// carry a `promise_state_id` member.
template <typename Item>
struct ItemPromiseId {
  static std::uint64_t of(const Item& item) { return item.promise_state_id; }
};
template <>
struct ItemPromiseId<std::uint64_t> {
  static std::uint64_t of(std::uint64_t item) { return item; }
};

// What `collect_demand` takes: every open key, or only those of waits that changed since.
enum class Demand : std::uint8_t { all, fresh };

// Why a wait returned nothing.
enum class WaitError : std::uint8_t {
  poller_gone,  // the registry is closed and nothing is buffered for the waited ids
  cancelled,    // the caller's token was cancelled while waiting
};
inline std::string wait_error_message(WaitError e) {
  return e == WaitError::poller_gone ? "the settlements poller is gone" : "cancelled";
}
inline std::string wait_error_debug(WaitError e) {
  return e == WaitError::poller_gone ? "PollerGone" : "Cancelled";
}

// An acknowledgement: once the VM's snapshot with the settlement applied is stored, the key is
// handed to the acker, which deletes the row. After the acker has ended it is dropped.
template <typename Key>
class Ack {
 public:
  Ack(Key key, task_kit::Sender<Key> sender) : key_(std::move(key)), sender_(std::move(sender)) {}
  const Key& key() const { return key_; }
  void acknowledge_promise_settlement() && {
    (void)sender_.try_send(std::move(key_));
    sender_ = task_kit::Sender<Key>{};
  }

 private:
  Key key_;
  task_kit::Sender<Key> sender_;
};

namespace detail {

inline constexpr std::size_t shard_count = 16;

template <typename Item>
struct VmEntry {
  task_kit::Notify entry_notify;
  std::mutex mutex;
  std::vector<Item> buffer;
  std::set<std::uint64_t> wanted;
  bool fresh = false;  // `wanted` changed since a collection last took it
};

template <typename VmId, typename Item, typename Key>
struct Shared {
  struct Shard {
    std::shared_mutex mutex;
    std::map<VmId, std::shared_ptr<VmEntry<Item>>> entries;
  };
  explicit Shared(task_kit::Sender<Key> ack) : ack_sender(std::move(ack)) {}

  Shard& shard_of(const VmId& id) { return shards[std::hash<VmId>{}(id) % shard_count]; }

  std::array<Shard, shard_count> shards;
  task_kit::Sender<Key> ack_sender;
  task_kit::Notify poller_notify;
  std::atomic<bool> full_requested{false};
  std::atomic<bool> closed{false};
};

// Cancels the closing token when the last holder lets go.
struct ClosingGuard {
  explicit ClosingGuard(task_kit::CancellationToken t) : token(std::move(t)) {}
  ~ClosingGuard() { token.cancel(); }
  ClosingGuard(const ClosingGuard&) = delete;
  ClosingGuard& operator=(const ClosingGuard&) = delete;
  task_kit::CancellationToken token;
};

}  // namespace detail

// One VM's subscription to one registry. Move-only; used by the VM's driver thread.
template <typename Item, typename Key>
class SettlementsHandle {
  using VmId = decltype(Key::vm_id);
  using Entry = detail::VmEntry<Item>;
  using SharedT = detail::Shared<VmId, Item, Key>;

 public:
  SettlementsHandle(VmId vm_id, std::shared_ptr<Entry> entry, std::shared_ptr<SharedT> shared,
                    std::shared_ptr<detail::ClosingGuard> guard)
      : vm_id_(std::move(vm_id)),
        entry_(std::move(entry)),
        shared_(std::move(shared)),
        guard_(std::move(guard)) {}
  SettlementsHandle(SettlementsHandle&&) noexcept = default;
  SettlementsHandle& operator=(SettlementsHandle&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      vm_id_ = std::move(other.vm_id_);
      entry_ = std::move(other.entry_);
      shared_ = std::move(other.shared_);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  SettlementsHandle(const SettlementsHandle&) = delete;
  SettlementsHandle& operator=(const SettlementsHandle&) = delete;
  ~SettlementsHandle() { unsubscribe(); }

  const VmId& vm_id() const { return vm_id_; }

  // One examination: sets the demand to `ids`, takes every buffered item one of them waits
  // for (clearing the demand when it takes any), else signals the poller (unless `ids` is
  // empty: there is nothing to look up then). Returns the items, nothing (wait on
  // `entry_notify()` and examine again), or `poller_gone`.
  //
  // `delivered_here`: ids whose items are handed to this subscription as they are found by
  // someone other than the poller (the node's completions writer, for the calls this instance
  // dispatched since it subscribed), so nothing can be stored for them that the subscription
  // missed. They stay in the demand, so the poller's full passes still look them up (for an
  // item stored elsewhere), but they do not make the demand fresh and do not signal the
  // poller: a wait for only such ids costs the poller nothing.
  [[nodiscard]] tl::expected<std::optional<std::vector<Item>>, WaitError> examine(
      std::span<const std::uint64_t> ids, std::span<const std::uint64_t> delivered_here = {}) {
    const auto looked_up = [&](std::uint64_t id) {
      return std::find(delivered_here.begin(), delivered_here.end(), id) == delivered_here.end();
    };
    const bool signal = std::any_of(ids.begin(), ids.end(), looked_up);
    std::vector<Item> taken;
    {
      std::lock_guard lock(entry_->mutex);
      std::set<std::uint64_t> wanted(ids.begin(), ids.end());
      if (wanted != entry_->wanted) {
        entry_->wanted = std::move(wanted);
        if (signal) entry_->fresh = true;
      }
      auto& buffer = entry_->buffer;
      std::size_t i = 0;
      while (i < buffer.size()) {
        if (entry_->wanted.count(ItemPromiseId<Item>::of(buffer[i])) != 0) {
          taken.push_back(std::move(buffer[i]));
          if (i + 1 != buffer.size()) buffer[i] = std::move(buffer.back());
          buffer.pop_back();
        } else {
          ++i;
        }
      }
      if (!taken.empty()) entry_->wanted.clear();
    }
    if (!taken.empty()) return std::optional<std::vector<Item>>(std::move(taken));
    if (shared_->closed.load()) return tl::unexpected(WaitError::poller_gone);
    if (signal) shared_->poller_notify.notify_one();
    return std::optional<std::vector<Item>>();
  }

  // Signalled by every delivery to this VM and by the registry's closing.
  task_kit::Notify& entry_notify() { return entry_->entry_notify; }

  // Examines until something is due for `ids`. Cancelling the token abandons the wait; the
  // demand stays open and nothing buffered is lost.
  [[nodiscard]] tl::expected<std::vector<Item>, WaitError> wait(
      std::span<const std::uint64_t> ids, const task_kit::CancellationToken& token) {
    while (true) {
      auto r = examine(ids);
      if (!r) return tl::unexpected(r.error());
      if (*r) return std::move(**r);
      if (!entry_->entry_notify.wait(token)) return tl::unexpected(WaitError::cancelled);
    }
  }

  // The acknowledgement of the settlement of `promise_state_id` of this VM.
  [[nodiscard]] Ack<Key> ack(std::uint64_t promise_state_id) const {
    return Ack<Key>(Key{vm_id_, promise_state_id}, shared_->ack_sender);
  }

 private:
  void unsubscribe() {
    if (!entry_) return;
    auto& shard = shared_->shard_of(vm_id_);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(vm_id_);
    if (it != shard.entries.end() && it->second == entry_) shard.entries.erase(it);
    lock.unlock();
    entry_.reset();
    shared_.reset();
    guard_.reset();
  }

  VmId vm_id_;
  std::shared_ptr<Entry> entry_;
  std::shared_ptr<SharedT> shared_;
  std::shared_ptr<detail::ClosingGuard> guard_;
};

// The VM side: subscribes VMs. Copyable; any thread.
template <typename Item, typename Key>
class DemandRegistrar {
  using VmId = decltype(Key::vm_id);
  using SharedT = detail::Shared<VmId, Item, Key>;

 public:
  DemandRegistrar(std::shared_ptr<SharedT> shared, std::shared_ptr<detail::ClosingGuard> guard)
      : shared_(std::move(shared)), guard_(std::move(guard)) {}

  // Registers `vm_id` with an empty buffer and no demand; replaces (and discards) an older
  // subscription of the same VM.
  [[nodiscard]] SettlementsHandle<Item, Key> subscribe(const VmId& vm_id) const {
    auto entry = std::make_shared<detail::VmEntry<Item>>();
    {
      auto& shard = shared_->shard_of(vm_id);
      std::unique_lock lock(shard.mutex);
      shard.entries.insert_or_assign(vm_id, entry);
    }
    return SettlementsHandle<Item, Key>(vm_id, std::move(entry), shared_, guard_);
  }

 private:
  std::shared_ptr<SharedT> shared_;
  std::shared_ptr<detail::ClosingGuard> guard_;
};

// The poller side, one per registry. Move-only; used by the poller's thread. Dropping it closes
// the registry.
template <typename Item, typename Key>
class PollDriver {
  using VmId = decltype(Key::vm_id);
  using SharedT = detail::Shared<VmId, Item, Key>;

 public:
  PollDriver(std::shared_ptr<SharedT> shared, task_kit::CancellationToken closing)
      : shared_(std::move(shared)), closing_(std::move(closing)) {}
  PollDriver(PollDriver&&) noexcept = default;
  PollDriver& operator=(PollDriver&&) = delete;
  PollDriver(const PollDriver&) = delete;
  PollDriver& operator=(const PollDriver&) = delete;
  ~PollDriver() {
    if (!shared_) return;
    shared_->closed.store(true);
    for (auto& shard : shared_->shards) {
      std::shared_lock lock(shard.mutex);
      for (auto& [id, entry] : shard.entries) entry->entry_notify.notify_one();
    }
  }

  // The keys some VM waits for and that are not buffered for it yet; nothing when there are
  // none. With `Demand::fresh`, only the keys of VMs whose wait changed since a collection last
  // took it: an empty list then means that demand exists but none of it is new.
  [[nodiscard]] std::optional<std::vector<Key>> collect_demand(Demand which = Demand::all) const {
    std::vector<Key> keys;
    bool demand = false;
    for (auto& shard : shared_->shards) {
      std::shared_lock lock(shard.mutex);
      for (auto& [id, entry] : shard.entries) {
        std::lock_guard entry_lock(entry->mutex);
        if (entry->wanted.empty()) continue;
        const bool take = which == Demand::all || entry->fresh;
        entry->fresh = false;
        std::set<std::uint64_t> buffered;
        for (const Item& item : entry->buffer) buffered.insert(ItemPromiseId<Item>::of(item));
        for (std::uint64_t p : entry->wanted) {
          if (buffered.count(p) != 0) continue;
          demand = true;
          if (take) keys.push_back(Key{id, p});
        }
      }
    }
    if (!demand) return std::nullopt;
    return keys;
  }

  // Whether `full_waker()` was called since the last call; clears the request.
  [[nodiscard]] bool take_full_request() const { return shared_->full_requested.exchange(false); }

  // Hands one found item to `vm_id`; dropped when the VM is not subscribed here or already has
  // an item for that promise.
  void deliver(const VmId& vm_id, Item item) const { deliver_to(*shared_, vm_id, std::move(item)); }

  // `deliver` from elsewhere (the node's completions writer, with the results it has just
  // recorded). Holds the shared state only, like `waker`.
  [[nodiscard]] std::function<void(const VmId&, Item)> deliverer() const {
    return [shared = shared_](const VmId& vm_id, Item item) {
      deliver_to(*shared, vm_id, std::move(item));
    };
  }

  // Signalled by VMs that start waiting without a buffered match.
  task_kit::Notify& poller_notify() const { return shared_->poller_notify; }
  // Signals `poller_notify` from elsewhere and asks the next pass to look up the whole demand
  // (`take_full_request`): for rows recorded that a pass over new demand alone would not look
  // for. Holds the shared state only: it neither keeps the registry open nor outlives anything
  // it needs.
  [[nodiscard]] std::function<void()> full_waker() const {
    return [shared = shared_] {
      shared->full_requested.store(true);
      shared->poller_notify.notify_one();
    };
  }
  // Cancelled once every registrar and subscription of the registry is gone.
  const task_kit::CancellationToken& closing() const { return closing_; }

 private:
  static void deliver_to(SharedT& shared, const VmId& vm_id, Item item) {
    auto& shard = shared.shard_of(vm_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(vm_id);
    if (it == shard.entries.end()) return;
    auto& entry = *it->second;
    {
      std::lock_guard entry_lock(entry.mutex);
      const std::uint64_t p = ItemPromiseId<Item>::of(item);
      bool present = false;
      for (const Item& b : entry.buffer) present = present || ItemPromiseId<Item>::of(b) == p;
      if (!present) entry.buffer.push_back(std::move(item));
    }
    entry.entry_notify.notify_one();
  }

  std::shared_ptr<SharedT> shared_;
  task_kit::CancellationToken closing_;
};

template <typename Item, typename Key>
struct RegistryHandles {
  DemandRegistrar<Item, Key> registrar;
  PollDriver<Item, Key> driver;
};

// A new registry whose acknowledgements go to `ack_sender`.
template <typename Item, typename Key>
[[nodiscard]] RegistryHandles<Item, Key> state(task_kit::Sender<Key> ack_sender) {
  using SharedT = detail::Shared<decltype(Key::vm_id), Item, Key>;
  auto shared = std::make_shared<SharedT>(std::move(ack_sender));
  task_kit::CancellationToken closing;
  auto guard = std::make_shared<detail::ClosingGuard>(closing);
  return RegistryHandles<Item, Key>{DemandRegistrar<Item, Key>(shared, std::move(guard)),
                                    PollDriver<Item, Key>(shared, closing)};
}

}  // namespace trelvon::promise_settlement_demand_registry
