/*
 * Runs the scheduler task against a test Postgres database and checks both ways it can end: with
 * success after cancellation, leaving one log line, and with the loop's error after a failed poll.
 * ThreadSpawner runs each task body on a thread and keeps its outcome, which the tests read once
 * join has returned. The fixture opens a pool for each test, from which the task's backend is
 * built.
 */
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/scheduler_bringup/bringup.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::scheduler_bringup {
namespace {

using namespace std::chrono_literals;

// Runs each task on a thread of its own and keeps its name and outcome.
class ThreadSpawner final : public managed_spawner::Spawn {
 public:
  // Destroying a joinable std::thread terminates the process, and a running body still writes to
  // outcomes, so all threads end before the members go.
  ~ThreadSpawner() override { join(); }
  tl::expected<void, task_kit::SpawnError> spawn_body(std::string_view name,
                                                      managed_spawner::TaskBody body) override {
    names.emplace_back(name);
    threads_.emplace_back([this, body = std::move(body)]() mutable {
      auto outcome = body();
      // Taken after the body has returned, so that tasks can run side by side and only the append
      // is serialised.
      std::lock_guard lock(mutex_);
      outcomes.push_back(std::move(outcome));
    });
    return {};
  }
  void join() {
    for (auto& t : threads_) t.join();
    // Leaves nothing to join, so the destructor's call after an explicit join does nothing.
    threads_.clear();
  }
  std::vector<std::string> names;
  std::vector<managed_spawner::TaskOutcome> outcomes;

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class BringupTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    auto pool = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 2});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
  }
  void TearDown() override {
    pool_.reset();
    PgTest::TearDown();
  }
  std::optional<postgres_pool::Pool> pool_;
};

TEST_F(BringupTest, TheTaskEndsWithSuccessWhenStopped) {
  std::vector<std::string> lines;
  std::mutex mutex;
  log::set_sink_for_testing([&](std::string_view line) {
    // The sink can be called from the task's thread while the test's thread is also running.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  ThreadSpawner spawner;
  const task_kit::CancellationToken stop;
  ASSERT_TRUE(start(spawner, Settings{.poll_interval = 10ms, .batch_max = 4},
                    backend_postgres::PostgresBackend(*pool_), stop.child())
                  .has_value());
  stop.cancel();
  spawner.join();
  // The sink refers to local variables, so it is removed before they go; after the join the task
  // no longer adds lines.
  log::set_sink_for_testing(nullptr);
  EXPECT_EQ(spawner.names, std::vector<std::string>{"scheduler"});
  ASSERT_EQ(spawner.outcomes.size(), 1u);
  EXPECT_TRUE(spawner.outcomes[0].has_value());
  std::size_t stopped = 0;
  for (const auto& l : lines) {
    stopped += l.find("INFO trelvon_scheduler_bringup: scheduler stopped") != std::string::npos;
  }
  EXPECT_EQ(stopped, 1u);
}

TEST_F(BringupTest, AFailedPollEndsTheTaskWithTheLoopsError) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value());
  // Without this table the poll fails, so the task ends by itself and stop is never cancelled.
  ASSERT_TRUE(conn->execute_script("DROP TABLE schedules").has_value());
  ThreadSpawner spawner;
  const task_kit::CancellationToken stop;
  ASSERT_TRUE(start(spawner, Settings{}, backend_postgres::PostgresBackend(*pool_), stop.child())
                  .has_value());
  spawner.join();
  ASSERT_EQ(spawner.outcomes.size(), 1u);
  ASSERT_FALSE(spawner.outcomes[0].has_value());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(spawner.outcomes[0].error().message().rfind("polling due schedules: ", 0), 0u)
      << spawner.outcomes[0].error().message();
  EXPECT_EQ(spawner.outcomes[0].error().debug().rfind("Poll(", 0), 0u);
}

}  // namespace
}  // namespace trelvon::scheduler_bringup
