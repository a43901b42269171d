/*
 * Starts VM drivers and hands each driver's end to exactly one caller. A Spawned holds either the
 * handle of a started thread or the inputs of a deferred driver, and `evicted` serves both.
 * `completion_` guards that state, while `busy_` marks the one caller that is waiting or running
 * the driver with the mutex released. The others sleep on `turn_` until that caller is done or
 * their own interrupt fires.
 */
#include <trelvon/blocking_future/blocking_future.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/state_vm_runtimes/spawner.hpp>

namespace trelvon::state_vm_runtimes {

// Only an end reported by the driver itself can finish the instance; any other kind of end is
// false.
bool ends_instance(const DriverEnd& end) {
  const auto* driver = std::get_if<DriverEnd::Driver>(&end.kind);
  return driver != nullptr && driver->error.ends_instance();
}

// The explicit resets set the order: left to the language, `keep_alive_` would go first, as it is
// declared last.
Spawned::~Spawned() {
  token_.cancel();
  handle_.reset();
  deferred_.reset();  // before the executable it was decoded against
  keep_alive_.clear();
}

Evicted Spawned::evicted() {
  // A fresh token is never cancelled: the wait runs until the end is in.
  auto end = evicted(task_kit::CancellationToken{});
  return end ? std::move(*end) : Evicted{};
}

std::optional<Evicted> Spawned::evicted(const task_kit::CancellationToken& interrupt) {
  // Registered before the lock is taken: it fires at once when the token is cancelled already.
  task_kit::CancelCallback wake(interrupt, [this] {
    // Taking the mutex keeps the notification from falling between a waiter's check of the
    // condition and its sleep, where it would be lost.
    std::lock_guard lock(completion_);
    turn_.notify_all();
  });
  std::unique_lock lock(completion_);
  turn_.wait(lock, [&] { return !busy_ || interrupt.is_cancelled(); });
  // A cancelled interrupt wins even when the turn is free, so a deferred driver stays unstarted
  // and an end stays untaken.
  if (interrupt.is_cancelled()) return std::nullopt;
  if (deferred_) {
    // Emptied under the lock so that no second caller can run the driver. Those who come meanwhile
    // wait on `busy_`, then find neither inputs nor handle and get the empty Evicted.
    vm_driver::Inputs inputs = std::move(*deferred_);
    deferred_.reset();
    busy_ = true;
    lock.unlock();
    auto end = run_here(std::move(inputs), interrupt);
    lock.lock();
    busy_ = false;
    turn_.notify_all();
    return Evicted{std::move(end)};
  }
  if (!handle_) return Evicted{};
  busy_ = true;
  // Waiting with the mutex held would block the interrupt callback and every queued caller.
  // `busy_` keeps the others off `handle_` meanwhile.
  lock.unlock();
  auto end = handle_->wait(interrupt);
  lock.lock();
  busy_ = false;
  turn_.notify_all();
  // The handle is kept here, so the next caller can still take the end.
  if (!end && end.error().kind == task_kit::Failure::cancelled) return std::nullopt;
  handle_.reset();
  // The handle is consumed right here, so its one result is always there to take.
  if (!end) return Evicted{};
  return Evicted{std::move(*end)};
}

DriverEnd Spawned::run_here(vm_driver::Inputs inputs,
                            const task_kit::CancellationToken& interrupt) {
  // The interrupt stops the driver: the caller would otherwise cancel it and wait again.
  const task_kit::CancelCallback stop(interrupt, [token = token_] { token.cancel(); });
  // Restores the span captured by `prepare`, whichever thread ends up running the driver.
  const log::SpanScope scope(span_);
  auto body = [&] { return vm_driver::run(std::move(inputs)); };
  return vm_driver_thread::Handle<vm_driver::Error>::end_of(task_kit::detail::capture(body));
}

std::shared_ptr<Spawned> prepare(vm_driver::Inputs inputs, Spawned::KeepAlive keep_alive) {
  task_kit::CancellationToken token;
  inputs.token = token;
  return std::make_shared<Spawned>(std::move(token), std::move(inputs), log::current_span(),
                                   std::move(keep_alive));
}

tl::expected<std::shared_ptr<Spawned>, task_kit::SpawnError> spawn(task_kit::ThreadPool& threads,
                                                                   vm_driver::Inputs inputs,
                                                                   Spawned::KeepAlive keep_alive) {
  task_kit::CancellationToken token;
  // The inputs and the Spawned share this token's state, which is how `cancel` reaches the driver.
  inputs.token = token;
  // Captured on the calling thread and carried in the closure, because the pool's thread has to
  // enter it itself.
  log::SpanRef span = log::current_span();
  auto join = blocking_future::spawn_thread(
      threads, [in = std::move(inputs), span = std::move(span)]() mutable {
        log::SpanScope scope(span);
        return vm_driver::run(std::move(in));
      });
  // The inputs have been moved into the closure by now, so a caller that wants to retry must build
  // them again.
  if (!join) return tl::unexpected(join.error());
  return std::make_shared<Spawned>(std::move(token),
                                   vm_driver_thread::Handle<vm_driver::Error>(std::move(*join)),
                                   std::move(keep_alive));
}

// Uses its own small thread instead of a pool. That thread never looks at the token, so the end is
// `Finished` even after `cancel`.
tl::expected<std::shared_ptr<Spawned>, task_kit::SpawnError> spawn_finished() {
  auto join = blocking_future::spawn_thread(
      [] { return vm_driver::Error::of(vm_driver::Error::Kind::Finished); }, finished_stack_size);
  if (!join) return tl::unexpected(join.error());
  return std::make_shared<Spawned>(task_kit::CancellationToken{},
                                   vm_driver_thread::Handle<vm_driver::Error>(std::move(*join)),
                                   Spawned::KeepAlive{});
}

}  // namespace trelvon::state_vm_runtimes
