/*
 * Checks against the running cluster that databases are isolated from each other and disappear
 * with their owner. Every query uses a connection of its own.
 */
#include <trelvon/pg_test_support/test_database.hpp>

#include <libpq-fe.h>

namespace trelvon::pg_test_support {
namespace {

class TestDatabaseTest : public PgTest {};

std::string query_one(const std::string& url, const char* sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, sql);
  EXPECT_TRUE(PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
      << PQerrorMessage(conn);
  // A command without rows, such as CREATE TABLE AS, gives an empty string.
  std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  PQfinish(conn);
  return out;
}

TEST_F(TestDatabaseTest, EachTestGetsItsOwnDatabase) {
  EXPECT_EQ(query_one(db_url(), "SELECT current_database()").substr(0, 2), "t_");
  // A table made here is invisible to another fresh database.
  query_one(db_url(), "CREATE TABLE mine AS SELECT 1 AS x");
  TestDatabase other;
  // to_regclass yields NULL for an unknown table instead of an error, and libpq writes true as
  // "t".
  EXPECT_EQ(query_one(other.url(), "SELECT to_regclass('mine') IS NULL"), "t");
  EXPECT_EQ(query_one(db_url(), "SELECT count(*) FROM mine"), "1");
}

TEST_F(TestDatabaseTest, DroppedOnDestructionEvenWithAConnectionOpen) {
  std::string name;
  PGconn* open_conn = nullptr;
  {
    TestDatabase other;
    name = other.name();
    open_conn = PQconnectdb(other.url().c_str());
    ASSERT_EQ(PQstatus(open_conn), CONNECTION_OK) << PQerrorMessage(open_conn);
  }
  // The forced drop has ended the session on the server, but the client's PGconn still has to be
  // freed.
  PQfinish(open_conn);
  EXPECT_EQ(query_one(TestDatabase::admin_url(),
                      ("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'").c_str()),
            "0");
}

}  // namespace
}  // namespace trelvon::pg_test_support
