// Helpers of the pinning manager's and the execution driver's tests: captured log lines that a
// test can wait on, and a migrated test database with runnable instances.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::pinning_testing {

// Captures every log line at DEBUG and above while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~LogCapture() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing every one of `needles`.
  std::size_t count(std::initializer_list<std::string_view> needles) const {
    std::lock_guard lock(mutex_);
    return count_locked(needles);
  }
  std::size_t count(std::string_view needle) const { return count({needle}); }
  // Waits until at least `n` lines contain every needle.
  bool wait_for(std::initializer_list<std::string_view> needles, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(needles) >= n; });
  }
  bool wait_for(std::string_view needle, std::size_t n = 1) const { return wait_for({needle}, n); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::size_t count_locked(std::initializer_list<std::string_view> needles) const {
    std::size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// An outside transaction holding a lock, as an operator's open transaction, a stuck session or
// a schema change would; rolled back by `release` or at the end.
class OutsideLock {
 public:
  OutsideLock(postgres_pool::Pool& pool, const std::string& statement) {
    auto conn = pool.acquire();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return;
    }
    conn_.emplace(std::move(*conn));
    const std::string script = "BEGIN; " + statement;
    if (auto r = conn_->execute_script(script.c_str()); !r) {
      ADD_FAILURE() << r.error().message() << "\n" << statement;
    }
  }
  ~OutsideLock() { release(); }
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;

  void release() {
    if (!conn_) return;
    EXPECT_TRUE(conn_->execute_script("ROLLBACK").has_value());
    conn_.reset();
  }

 private:
  std::optional<postgres_pool::Connection> conn_;
};

class PinningPgTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 24});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
  }
  void TearDown() override {
    pool_.reset();
    PgTest::TearDown();
  }

  backend_postgres::PostgresBackend backend() { return backend_postgres::PostgresBackend(*pool_); }

  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = conn->execute_script(sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
  }
  // The first column of every row, as text (NULL as "NULL").
  std::vector<std::string> column(const std::string& sql) {
    auto conn = pool_->acquire();
    const std::string wrapped =
        fmt::format("SELECT coalesce(v::text, 'NULL') AS v FROM ({}) AS q(v)", sql);
    auto rows = conn->query(wrapped.c_str());
    if (!rows) {
      ADD_FAILURE() << rows.error().message() << "\n" << sql;
      return {};
    }
    auto col = rows->column("v", postgres_pool::oid::text).value();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, col).value());
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto rows = column(sql);
    if (rows.size() != 1) {
      ADD_FAILURE() << "expected one row from " << sql << ", got " << rows.size();
      return "";
    }
    return rows[0];
  }

  // `n` new instances, each with a snapshot row and a runnable row.
  std::vector<ids::InstanceId> add_runnable(std::size_t n) {
    std::vector<ids::InstanceId> out;
    std::string values;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(ids::InstanceId::new_uuid_v4());
      values += fmt::format("{}('{}'::uuid)", i == 0 ? "" : ",", out.back().to_string());
    }
    exec(fmt::format(
        "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
        "SELECT v, '{}'::uuid, '\\x01'::bytea FROM (VALUES {}) AS t(v);"
        "INSERT INTO runnable_workloads (workload_id) SELECT v FROM (VALUES {}) AS t(v)",
        ids::WorkflowVersionId::new_uuid_v4().to_string(), values, values));
    return out;
  }
  // The runnable row's node, "NULL" when unpinned, "gone" when the row is deleted.
  std::string pinned_to(const ids::InstanceId& id) {
    auto rows = column(fmt::format(
        "SELECT node_id FROM runnable_workloads WHERE workload_id = '{}'::uuid", id.to_string()));
    return rows.empty() ? "gone" : rows[0];
  }

  std::optional<postgres_pool::Pool> pool_;
};

}  // namespace trelvon::pinning_testing
