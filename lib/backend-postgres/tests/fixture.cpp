/*
 * Gives a test its own connection pool and backend, plus SQL and metrics helpers. SetUp connects
 * to the database the base class prepared, then builds the backend on that pool; exec and column
 * borrow connections from the same pool, so they work on the backend's database. Metrics are read
 * from one process-wide recorder, which SetUp clears for each test.
 */
#include "fixture.hpp"

#include <fmt/format.h>

namespace trelvon::backend_postgres::testing {

namespace pg = postgres_pool;

// Writes n big-endian into the last four bytes: 258 gives 0, 0, 1, 2. The fixed first byte keeps
// even n = 0 from yielding a nil UUID.
Uuid raw_id(std::uint32_t n) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return Uuid(b);
}

metrics::DebuggingRecorder& recorder() {
  // Installed once, on the first call. The heap-allocated shared_ptr is never deleted, so the
  // recorder stays alive through static destruction.
  static auto* rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return new std::shared_ptr<metrics::DebuggingRecorder>(r);
  }();
  return **rec;
}

void BackendTest::SetUp() {
  PgTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so without this check the
  // code would go on to connect after a failed set-up.
  if (HasFatalFailure()) return;
  recorder().clear();
  auto pool = pg::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                pg::PoolOptions{.max_connections = 8});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool_.emplace(std::move(*pool));
  backend_.emplace(*pool_);
}

void BackendTest::exec(const std::string& sql) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto r = conn->execute_script(sql.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
}

std::vector<std::string> BackendTest::column(const std::string& sql) {
  auto conn = pool_->acquire();
  // The alias q(v) renames the first selected column to v, so callers can pass queries with any
  // column name. The SQL is embedded as a subquery, so it must not end in a semicolon.
  std::string wrapped = fmt::format("SELECT coalesce(v::text, 'NULL') AS v FROM ({}) AS q(v)", sql);
  auto rows = conn->query(wrapped.c_str());
  if (!rows) {
    // ASSERT macros need a void function, so the failure is recorded and an empty result returned.
    ADD_FAILURE() << rows.error().message() << "\n" << sql;
    return {};
  }
  auto col = rows->column("v", pg::oid::text).value();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->text(i, col).value());
  return out;
}

std::string BackendTest::scalar(const std::string& sql) {
  auto rows = column(sql);
  if (rows.size() != 1) {
    ADD_FAILURE() << "expected one row from " << sql << ", got " << rows.size();
    return "";
  }
  return rows[0];
}

void BackendTest::register_instance(const InstanceId& vm, bool runnable) {
  exec(
      fmt::format("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
                  "VALUES ({}, {}, '\\x01'::bytea)",
                  lit(vm), lit(id<WorkflowVersionId>(999999))));
  if (runnable)
    exec(fmt::format("INSERT INTO runnable_workloads (workload_id) VALUES ({})", lit(vm)));
}

std::uint64_t BackendTest::queries(const std::string& label) const {
  return recorder().counter_value({"trelvon_postgres_queries_total", {{"label", label}}});
}

std::vector<double> BackendTest::batch_sizes(const std::string& label) const {
  return recorder().histogram_values({"trelvon_postgres_queries_batch_size", {{"label", label}}});
}

std::vector<double> BackendTest::timings(const std::string& fn_name,
                                         const std::string& label) const {
  return recorder().histogram_values(
      {"trelvon_postgres_query_seconds", {{"fn_name", fn_name}, {"label", label}}});
}

}  // namespace trelvon::backend_postgres::testing
