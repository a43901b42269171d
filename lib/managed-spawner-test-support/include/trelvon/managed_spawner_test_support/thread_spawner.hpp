// Runs each task body on a plain thread of its own, its outcome dropped; `join()` and the
// destructor wait for every thread started.
//
//   ThreadSpawner spawner;
//   auto started = start(spawner, stop, ...);
//   stop.cancel();   // the destructor joins the task threads
//
// Threads: `spawn_body` and `join` from one thread.
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <tl/expected.hpp>

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace trelvon::managed_spawner_test_support {

class ThreadSpawner final : public managed_spawner::Spawn {
 public:
  ThreadSpawner() = default;
  ~ThreadSpawner() override { join(); }
  ThreadSpawner(const ThreadSpawner&) = delete;
  ThreadSpawner& operator=(const ThreadSpawner&) = delete;

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view,
                                                      managed_spawner::TaskBody body) override {
    threads_.emplace_back([body = std::move(body)]() mutable { (void)body(); });
    return {};
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace trelvon::managed_spawner_test_support
