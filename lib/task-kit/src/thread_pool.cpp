#include <trelvon/task_kit/thread_pool.hpp>

#include <trelvon/log/log.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace trelvon::task_kit {

namespace {
const log::Logger logger{"trelvon_task_kit"};
}  // namespace

// One thread's mailbox while it is idle; shared, so that `spawn` may wake the thread after
// releasing the lock (a woken thread then does not run straight into the held lock).
struct Parked {
  std::condition_variable wake;
  std::optional<UniqueFunction> body;
  bool stop = false;
};

struct ThreadPool::State {
  explicit State(Options o) : options(std::move(o)), max_idle(options.max_idle) {}

  const Options options;
  std::size_t max_idle;
  mutable std::mutex mutex;
  std::condition_variable all_ended;
  std::vector<std::shared_ptr<Parked>> idle;  // the most recently parked last
  std::size_t live = 0;
  bool closed = false;
};

namespace {

using State = ThreadPool::State;

void run_body(const State& state, UniqueFunction& body) {
  // Each body starts outside any span, whatever the previous one did.
  const log::SpanScope no_span{nullptr};
  try {
    body();
  } catch (...) {
    const Panic panic = Panic::from_current_exception();
    logger.error("exception escaped a thread body; aborting",
                 {{"thread", state.options.name}, {"message", panic.message.value_or("")}});
    std::abort();
  }
}

void serve(const std::shared_ptr<State>& state, UniqueFunction first) {
  std::optional<UniqueFunction> body(std::move(first));
  const auto parked = std::make_shared<Parked>();
  std::unique_lock lock(state->mutex);
  for (;;) {
    lock.unlock();
    run_body(*state, *body);
    // The body and its captures are gone before the thread may take another one.
    body.reset();
    lock.lock();
    if (state->closed || state->idle.size() >= state->max_idle) break;
    state->idle.push_back(parked);
    const bool woken = parked->wake.wait_for(lock, state->options.idle_timeout,
                                             [&] { return parked->body || parked->stop; });
    if (!woken) {
      // Timed out: no body was handed over, so the mailbox is still on the idle list.
      std::erase(state->idle, parked);
      break;
    }
    if (!parked->body) break;  // stopped: `close` emptied the idle list
    body = std::move(parked->body);
    parked->body.reset();
  }
  if (--state->live == 0) state->all_ended.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

ThreadPool::~ThreadPool() {
  close();
}

tl::expected<void, SpawnError> ThreadPool::spawn(UniqueFunction body) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) return tl::unexpected(SpawnError{EAGAIN});
  if (!state_->idle.empty()) {
    const std::shared_ptr<Parked> parked = std::move(state_->idle.back());
    state_->idle.pop_back();
    parked->body = std::move(body);
    lock.unlock();
    parked->wake.notify_one();
    return {};
  }
  ++state_->live;
  lock.unlock();
  auto started = spawn_detached(
      {state_->options.name, state_->options.stack_size, state_->options.scheduling},
      [state = state_, body = std::move(body)]() mutable { serve(state, std::move(body)); });
  if (!started) {
    lock.lock();
    if (--state_->live == 0) state_->all_ended.notify_all();
    return tl::unexpected(started.error());
  }
  return {};
}

void ThreadPool::set_max_idle(std::size_t max_idle) {
  std::lock_guard lock(state_->mutex);
  state_->max_idle = max_idle;
  if (state_->idle.size() <= max_idle) return;
  const auto beyond =
      state_->idle.begin() + static_cast<std::ptrdiff_t>(state_->idle.size() - max_idle);
  for (auto it = state_->idle.begin(); it != beyond; ++it) {
    (*it)->stop = true;
    (*it)->wake.notify_one();
  }
  state_->idle.erase(state_->idle.begin(), beyond);
}

void ThreadPool::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (const auto& parked : state_->idle) {
    parked->stop = true;
    parked->wake.notify_one();
  }
  state_->idle.clear();
}

void ThreadPool::join() {
  close();
  std::unique_lock lock(state_->mutex);
  state_->all_ended.wait(lock, [&] { return state_->live == 0; });
}

std::size_t ThreadPool::live_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

std::size_t ThreadPool::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace trelvon::task_kit
