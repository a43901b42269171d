/*
 * Each TestDatabase clones the template under a random name when built and drops the clone when
 * destroyed. Both statements go through admin_exec, which opens and closes its own connection to
 * the postgres database, so no session to a clone is held here. PgTest owns one such database per
 * test and turns an exception from the constructor into a test failure.
 */
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace trelvon::pg_test_support {
namespace {

std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(fmt::format(
        "{} is not set: run PostgreSQL tests through scripts/test, which starts the cluster",
        name));
  }
  return v;
}

void admin_exec(const std::string& sql) {
  PGconn* conn = PQconnectdb(TestDatabase::admin_url().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq frees the message along with the connection, so it is copied before PQfinish.
    std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connecting to the test cluster: " + err);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  std::string err = ok ? "" : PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(fmt::format("{}: {}", sql, err));
}

std::string random_name() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  return fmt::format("t_{:016x}", dist(rd));
}

}  // namespace

std::string TestDatabase::admin_url() {
  return env_or_throw("TRELVON_TEST_PG_URL") + "/postgres";
}

TestDatabase::TestDatabase() : name_(random_name()) {
  std::string base = env_or_throw("TRELVON_TEST_PG_URL");
  std::string templ = env_or_throw("TRELVON_TEST_PG_TEMPLATE");
  // Cloning needs the template to have no other session: retry briefly when two tests clone
  // at the same moment.
  for (int attempt = 0;; ++attempt) {
    try {
      admin_exec(fmt::format("CREATE DATABASE \"{}\" TEMPLATE \"{}\"", name_, templ));
      break;
    } catch (const std::runtime_error& e) {
      // With 50 ms between tries this gives up after 51 of them, about 2.5 seconds; other errors
      // are rethrown at once. The match needs the server's messages in English.
      if (attempt >= 50 ||
          std::string(e.what()).find("is being accessed by other users") == std::string::npos) {
        throw;
      }
      struct timespec ts {
        0, 50'000'000
      };
      nanosleep(&ts, nullptr);
    }
  }
  url_ = fmt::format("{}/{}", base, name_);
}

TestDatabase::~TestDatabase() {
  try {
    admin_exec(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
  } catch (const std::exception&) {
    // The cluster is thrown away at the end of the run anyway.
  }
}

void PgTest::SetUp() {
  try {
    db_.emplace();
  } catch (const std::exception& e) {
    // A fatal failure in SetUp makes gtest skip the test body, so db_url() is not called on an
    // empty db_.
    FAIL() << e.what();
  }
}

}  // namespace trelvon::pg_test_support
