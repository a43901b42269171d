// A fresh database per test, cloned from the migrated template of the test cluster.
//
//   class MyPgTest : public trelvon::pg_test_support::PgTest {};
//   TEST_F(MyPgTest, Works) { connect(db_url()); ... }
//
// The cluster is started by scripts/test, which exports TRELVON_TEST_PG_URL (the admin URL
// without a database) and TRELVON_TEST_PG_TEMPLATE. Without them the test fails with a hint.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trelvon::pg_test_support {

class TestDatabase {
 public:
  // Creates `t_<random>` from the template; throws std::runtime_error on failure.
  TestDatabase();
  ~TestDatabase();  // drops the database, closing any connection still open to it
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // postgresql://user@127.0.0.1:port/<name>
  const std::string& url() const { return url_; }
  // The admin URL of the cluster (database `postgres`).
  static std::string admin_url();

 private:
  std::string name_;
  std::string url_;
};

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  const std::string& db_url() const { return db_->url(); }

 private:
  std::optional<TestDatabase> db_;
};

}  // namespace trelvon::pg_test_support
