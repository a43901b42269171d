/*
 * Runs submitted jobs on a fixed set of threads that share one first-in, first-out queue under one
 * mutex. Submitting appends a job and wakes a worker, which takes the front job and runs it
 * outside the lock. Stopping refuses new jobs, lets the workers drain what is queued, and joins
 * them.
 */
#include <trelvon/task_kit/worker_pool.hpp>

#include <trelvon/log/log.hpp>

namespace trelvon::task_kit {
namespace {
const log::Logger logger{"trelvon_task_kit"};
}

std::string PoolError::message() const {
  if (kind == Kind::stopped) return "worker pool stopped";
  return "starting worker pool: " + spawn->message();
}

std::vector<std::string> PoolError::causes() const {
  if (kind == Kind::stopped) return {};
  std::vector<std::string> out{spawn->message()};
  for (auto& c : spawn->causes()) out.push_back(c);
  return out;
}

std::string PoolError::debug() const {
  if (kind == Kind::stopped) return "Stopped";
  return "Spawn(" + spawn->debug() + ")";
}

tl::expected<std::unique_ptr<WorkerPool>, PoolError> WorkerPool::start(Options options) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  const std::size_t n = options.threads == 0 ? 1 : options.threads;
  for (std::size_t i = 0; i < n; ++i) {
    // The bare pointer stays valid because the destructor joins the workers before the pool's
    // memory goes.
    auto t = Thread::spawn({options.name, options.stack_size}, [p = pool.get()] { p->work(); });
    if (!t) {
      // Joins the workers already started: if the third of four fails, two are running and waiting
      // for jobs.
      pool->stop();
      return tl::unexpected(PoolError{PoolError::Kind::spawn, t.error()});
    }
    pool->threads_.push_back(std::move(*t));
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  stop();
}

tl::expected<void, PoolError> WorkerPool::submit(UniqueFunction job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return tl::unexpected(PoolError{PoolError::Kind::stopped, std::nullopt});
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return {};
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker cannot check the flag, miss the notify and then sleep for
    // good.
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    // Scoped to one round, so a job's captures are destroyed before the worker waits again.
    UniqueFunction job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // `run` captures exceptions itself; this catches a throwing raw `submit` job.
      const Panic p = Panic::from_current_exception();
      logger.error("worker pool job threw", {{"message", p.message.value_or("")}});
    }
  }
}

}  // namespace trelvon::task_kit
