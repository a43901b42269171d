// State: a cache of shared values by key, produced lazily by a factory, kept while held and for a
// retention time after the last release, then swept.
//
//   auto [cache, sweeper] = State<InstanceId, Shared, Factory>::make(60s, factory);
//   Thread sweep{{"vm runtimes sweeper"}, [s = std::move(sweeper)] { sweeper_run(s, 10s); }};
//   auto handle = cache.get(id);        // Handle (value + guard) or the factory's error
//   use(handle->value());               // the value stays cached while `handle` lives
//
// Factory: `tl::expected<Value, E> produce(const Key&) const`, called from any thread. For one
// key it runs at most once at a time: concurrent `get`s of that key wait for it and share its
// value; when it fails, that caller gets the error and the next waiter (or the next `get`) runs
// it again. Different keys produce in parallel. Waiting for a producer is not interruptible.
//
// Lifetime of an entry: live while any `Handle` (its `Guard`) holds it; idle after the last
// release (listed in the idle index with the release instant); removed by a sweep once it has
// been idle for longer than the retention, or at once on its last release when the value was
// never produced or a holder asked `discard_when_released`. Re-acquiring an idle entry returns
// the same value. Sweeps re-check every candidate under its shard lock, so an entry re-acquired
// meanwhile is kept. Removed values are destroyed outside the locks.
//
// `sweeper_run` is the sweeper task's body: a sweep at once and then every period, until the
// State is dropped (its token is cancelled) or the maps are gone; it can report each sweep. Guards
// that outlive the State release into nothing.
//
// Threads: everything may be called from any thread at once.
#pragma once

#include <trelvon/state_manager/storage.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/once_cell.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace trelvon::state_manager {

// Gives one holder back when dropped.
template <typename Key, typename Value>
class Guard {
 public:
  Guard(Key key, std::weak_ptr<Maps<Key, Value>> maps)
      : key_(std::move(key)), maps_(std::move(maps)) {}
  Guard(Guard&& other) noexcept
      : key_(std::move(other.key_)), maps_(std::exchange(other.maps_, {})) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    if (auto maps = maps_.lock()) maps->release(key_);
  }

  const Key& key() const { return key_; }
  void discard_when_released() const {
    if (auto maps = maps_.lock()) maps->discard_when_released(key_);
  }

 private:
  Key key_;
  std::weak_ptr<Maps<Key, Value>> maps_;
};

template <typename Key, typename Value>
class Handle {
 public:
  Handle(Value value, Guard<Key, Value> guard)
      : value_(std::move(value)), guard_(std::move(guard)) {}

  const Value& value() const { return value_; }
  const Key& key() const { return guard_.key(); }
  // The entry is removed as soon as no holder is left, instead of idling for the retention, so
  // the next `get` produces a fresh value.
  void discard_when_released() const { guard_.discard_when_released(); }

 private:
  Value value_;
  Guard<Key, Value> guard_;
};

template <typename Key, typename Value>
struct SweeperInputs {
  std::weak_ptr<Maps<Key, Value>> maps;
  task_kit::CancellationToken cancelled;
  task_kit::Duration retention;
  const task_kit::Clock* clock = &task_kit::system_clock();
};

template <typename Key, typename Value, typename Factory>
class State {
 public:
  using Error = typename std::invoke_result_t<decltype(&Factory::produce), const Factory&,
                                              const Key&>::error_type;

  [[nodiscard]] static std::pair<State, SweeperInputs<Key, Value>> make(
      task_kit::Duration retention, Factory factory,
      const task_kit::Clock& clock = task_kit::system_clock()) {
    task_kit::CancellationToken token;
    auto maps = std::make_shared<Maps<Key, Value>>(clock);
    SweeperInputs<Key, Value> inputs{maps, token, retention, &clock};
    return {State(std::move(maps), std::move(factory), token.drop_guard()), std::move(inputs)};
  }

  State(State&&) noexcept = default;
  State& operator=(State&&) noexcept = default;

  [[nodiscard]] tl::expected<Handle<Key, Value>, Error> get(const Key& key) const {
    auto cell = maps_->acquire(key);
    Guard<Key, Value> guard(key, maps_);
    auto made = cell->get_or_try_init([&] { return factory_->produce(key); });
    if (!made) return tl::unexpected(std::move(made).error());
    return Handle<Key, Value>(Value(made->get()), std::move(guard));
  }

  Maps<Key, Value>& maps() const { return *maps_; }
  const Factory& factory() const { return *factory_; }

 private:
  State(std::shared_ptr<Maps<Key, Value>> maps, Factory factory, task_kit::DropGuard stop)
      : maps_(std::move(maps)),
        factory_(std::make_shared<const Factory>(std::move(factory))),
        stop_(std::move(stop)) {}

  std::shared_ptr<Maps<Key, Value>> maps_;
  std::shared_ptr<const Factory> factory_;
  task_kit::DropGuard stop_;
};

// The sweeper task's body; returns when the State is dropped or its maps are gone. After each
// sweep, once the values it removed are destroyed, it calls `swept(removed, left)` on its own
// thread with how many entries the sweep removed and how many the cache still holds.
template <typename Key, typename Value, typename Swept>
void sweeper_run(const SweeperInputs<Key, Value>& inputs, task_kit::Duration period,
                 Swept&& swept) {
  task_kit::Interval every(period, task_kit::MissedTick::delay, *inputs.clock);
  for (;;) {
    if (!every.tick(inputs.cancelled)) return;
    auto maps = inputs.maps.lock();
    if (!maps) return;
    const std::size_t removed = maps->sweep(inputs.retention);
    swept(removed, maps->live_count());
  }
}

template <typename Key, typename Value>
void sweeper_run(const SweeperInputs<Key, Value>& inputs, task_kit::Duration period) {
  sweeper_run(inputs, period, [](std::size_t, std::size_t) {});
}

}  // namespace trelvon::state_manager
