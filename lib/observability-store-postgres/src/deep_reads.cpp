#include <trelvon/log/log.hpp>
#include <trelvon/observability_store_postgres/deep_reads.hpp>
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace trelvon::observability_store_postgres {

namespace {
const log::Logger logger{"trelvon_observability_store_postgres::deep_reads"};
}

// One deep read handed to the gate.
struct Job {
  task_kit::UniqueFunction body;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // its caller stopped waiting before it started
  // Cancelled when the request it reads for is gone: the job is skipped if it has not started.
  std::optional<task_kit::CancellationToken> gone;
};

struct DeepReads::State {
  Options options;
  std::mutex mu;
  std::condition_variable queued;  // workers wait here
  std::condition_variable moved;   // callers wait here: their job started or is done
  std::deque<std::shared_ptr<Job>> queue;
  std::size_t running = 0;
  bool closing = false;
  std::vector<task_kit::Thread> threads;

  // A worker: runs the queued jobs one after the other until the gate closes.
  void work() {
    std::unique_lock lock(mu);
    while (true) {
      queued.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;  // closing, nothing left
      auto job = std::move(queue.front());
      queue.pop_front();
      if (job->abandoned || (job->gone && job->gone->is_cancelled())) {
        // Its caller may still wait: it returns without an answer.
        job->abandoned = true;
        moved.notify_all();
        continue;
      }
      job->started = true;
      ++running;
      moved.notify_all();
      lock.unlock();
      job->body();  // catches everything itself (see `run`)
      lock.lock();
      job->done = true;
      --running;
      moved.notify_all();
      if (running == 0 && queue.empty()) {
        // The burst is over: what its reads freed goes back to the system now, not whenever
        // a later burst happens to reuse it. Its caller already has its answer.
        lock.unlock();
        process_heap::release_free();
        lock.lock();
      }
    }
  }
};

DeepReads::DeepReads(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  if (state_->options.threads == 0) state_->options.threads = 1;
}

DeepReads::~DeepReads() {
  std::vector<task_kit::Thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    for (auto& job : state_->queue) job->abandoned = true;
    state_->queue.clear();
    threads.swap(state_->threads);
  }
  state_->queued.notify_all();
  state_->moved.notify_all();
  for (auto& t : threads) t.join();
}

tl::expected<void, postgres_pool::Error> DeepReads::run_deep(
    task_kit::UniqueFunction body, const std::optional<task_kit::CancellationToken>& abandoned) {
  auto job = std::make_shared<Job>();
  job->body = std::move(body);
  job->gone = abandoned;
  // Wakes the wait below when the request is abandoned. Registered before the lock is taken
  // and dropped after it is released: the callback takes the lock.
  std::optional<task_kit::CancelCallback> on_gone;
  if (abandoned) {
    on_gone.emplace(*abandoned, [s = state_.get()] {
      std::lock_guard lock(s->mu);
      s->moved.notify_all();
    });
  }
  std::unique_lock lock(state_->mu);
  if (abandoned && abandoned->is_cancelled()) {
    return tl::unexpected(postgres_pool::Error::pool_closed());
  }
  if (state_->closing) return tl::unexpected(postgres_pool::Error::pool_timed_out());
  // The threads start with the first deep read; one that cannot start leaves the others.
  while (state_->threads.size() < state_->options.threads) {
    auto t = task_kit::Thread::spawn({"deep reads"}, [s = state_.get()] {
      try {
        s->work();
      } catch (const std::exception& e) {
        logger.error("deep reads thread failed", {{"error", std::string(e.what())}});
      } catch (...) {
        logger.error("deep reads thread failed", {{"error", "unknown exception"}});
      }
    });
    if (!t) {
      logger.warn("deep reads thread refused", {{"error", t.error().message()}});
      if (state_->threads.empty()) return tl::unexpected(postgres_pool::Error::pool_timed_out());
      break;
    }
    state_->threads.push_back(std::move(*t));
  }
  state_->queue.push_back(job);
  state_->queued.notify_one();
  // Ends when a worker takes the job (a worker frees at the end of every job), when the gate
  // closes, when the request is abandoned (its callback above), or at the bound.
  const auto gone = [&] { return abandoned && abandoned->is_cancelled(); };
  const bool started = state_->moved.wait_for(
      lock, state_->options.wait, [&] { return job->started || state_->closing || gone(); });
  if (!started || !job->started) {
    job->abandoned = true;
    if (gone()) return tl::unexpected(postgres_pool::Error::pool_closed());
    return tl::unexpected(postgres_pool::Error::pool_timed_out());
  }
  // Ends when the job returns, which its own bounds (the pool's and the statement's time-outs)
  // make it do.
  state_->moved.wait(lock, [&] { return job->done; });
  return {};
}

std::size_t DeepReads::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t DeepReads::waiting() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& job : state_->queue) n += job->abandoned ? 0 : 1;
  return n;
}

}  // namespace trelvon::observability_store_postgres
