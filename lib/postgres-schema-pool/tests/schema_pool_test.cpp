/*
 * Checks the option string that search_path builds, which needs no connection, and then the
 * connect functions against the database behind db_url. The second test depends on its order: the
 * schema must be absent for the first call, is created by the second and found by the third.
 */
#include <trelvon/pg_test_support/test_database.hpp>
#include <trelvon/postgres_schema_pool/schema_pool.hpp>

#include <gtest/gtest.h>

namespace trelvon::postgres_schema_pool {
namespace {

using secret_string::SecretString;

TEST(SearchPath, AppendsAQuotedEscapedOption) {
  struct Case {
    const char* name;
    std::string existing;
    std::string schema;
    std::string expected;
  };
  // In the third case each blank of the name gets one backslash, so the text after x stays part of
  // the name instead of becoming a second setting.
  const Case cases[] = {
      {"alone", "", "observability", "-c search_path=\"observability\""},
      {"after a timeout", "-c statement_timeout=5000", "observability",
       "-c statement_timeout=5000 -c search_path=\"observability\""},
      {"a blank cannot start another option", "", "x -c work_mem=1",
       "-c search_path=\"x\\ -c\\ work_mem=1\""},
      {"quote and backslash", "", "a\"b\\c", "-c search_path=\"a\"\"b\\\\c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg::PoolOptions o;
    o.server_options = c.existing;
    EXPECT_EQ(search_path(o, c.schema).server_options, c.expected);
  }
}

class SchemaPoolTest : public pg_test_support::PgTest {};

TEST_F(SchemaPoolTest, RequiringFailsWhenMissingCreatingMakesItAndBindsTheSearchPath) {
  auto url = SecretString::from_str(db_url());
  const std::string schema = "Obs ervability\"; DROP TABLE x; --";
  auto missing = connect_requiring_schema(url, search_path({}, schema), schema);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ExistingSchemaError::Kind::missing);
  EXPECT_EQ(missing.error().message(), "schema " + schema + " does not exist");

  auto created = connect_creating_schema(url, search_path({}, schema), schema);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto conn = created->acquire();
  // current_schema() gives the first schema on the search path that exists, so equality shows both
  // that the option arrived with the name intact and that the schema was created under exactly
  // that name.
  auto rows = conn->query("SELECT current_schema()::text AS s");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows->text(0, *rows->column("s", pg::oid::text)), schema);

  auto required = connect_requiring_schema(url, search_path({}, schema), schema);
  ASSERT_TRUE(required.has_value()) << required.error().message();
}

}  // namespace
}  // namespace trelvon::postgres_schema_pool
