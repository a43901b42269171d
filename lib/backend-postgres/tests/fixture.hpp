// Shared set-up of the store's PostgreSQL tests: a migrated database per test, a backend on
// it, a metrics recorder, and helpers to arrange and inspect rows.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trelvon::backend_postgres::testing {

// A deterministic raw UUID whose byte order follows n; never nil.
Uuid raw_id(std::uint32_t n);
// The same as an identifier: id(1) is an InstanceId, id<NodeId>(100) a NodeId.
template <typename Id = InstanceId>
Id id(std::uint32_t n) {
  return Id::from_uuid(raw_id(n)).value();
}

metrics::DebuggingRecorder& recorder();

class BackendTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override;

  PostgresBackend& backend() { return *backend_; }
  postgres_pool::Pool& pool() { return *pool_; }

  // Runs statements (simple protocol); fails the test on error.
  void exec(const std::string& sql);
  // The first column of every row, as text (NULL as "NULL").
  std::vector<std::string> column(const std::string& sql);
  std::string scalar(const std::string& sql);

  // A vm_runtime_snapshots row and, when `runnable`, its runnable_workloads row.
  void register_instance(const InstanceId& vm, bool runnable = true);

  static UtcMicros in(std::chrono::milliseconds d) {
    return UtcMicros{UtcMicros::now().micros +
                     std::chrono::duration_cast<std::chrono::microseconds>(d).count()};
  }
  // A uuid literal for an identifier or a raw UUID.
  template <typename U>
  static std::string lit(const U& u) {
    return "'" + u.to_string() + "'::uuid";
  }

  std::uint64_t queries(const std::string& label) const;
  std::vector<double> batch_sizes(const std::string& label) const;
  std::vector<double> timings(const std::string& fn_name, const std::string& label) const;

 private:
  std::optional<postgres_pool::Pool> pool_;
  std::optional<PostgresBackend> backend_;
};

}  // namespace trelvon::backend_postgres::testing
