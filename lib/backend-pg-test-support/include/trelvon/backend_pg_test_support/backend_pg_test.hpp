// A test's own database with a PostgresBackend on a pool of four connections to it.
//
//   class MyTest : public trelvon::backend_pg_test_support::BackendPgTest {};
//   TEST_F(MyTest, Works) { backend_->load_for_revive(id); }
//
// A fixture that adds threads using the backend stops them in its TearDown before calling
// BackendPgTest::TearDown(), which drops the backend before the database.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/secret_string/secret_string.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace trelvon::backend_pg_test_support {

class BackendPgTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = postgres_pool::Pool::connect(secret_string::SecretString::from_str(db_url()),
                                             postgres_pool::PoolOptions{.max_connections = 4});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    backend_.emplace(std::move(*pool));
  }
  void TearDown() override {
    backend_.reset();
    PgTest::TearDown();
  }

  std::optional<backend_postgres::PostgresBackend> backend_;
};

}  // namespace trelvon::backend_pg_test_support
