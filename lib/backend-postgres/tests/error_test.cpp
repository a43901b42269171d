/*
 * Pins the text and the invalid-batch flag of a backend error for the different causes it can
 * wrap. A table pairs an error built from each cause with its expected results, and one loop
 * compares message() and is_invalid_batch() against them, so a changed wording or classification
 * fails under the row's name.
 */
#include <trelvon/backend_postgres/error.hpp>

#include <gtest/gtest.h>

namespace trelvon::backend_postgres {
namespace {

TEST(BackendError, MessagesAndClassification) {
  ids::Uuid::Bytes raw{};
  // Setting only the last byte keeps the id from being nil and makes it print as a UUID ending in
  // 07, as the expected messages spell it.
  raw[15] = 7;
  const InstanceId a = InstanceId::from_bytes(raw).value();
  struct Case {
    const char* name;
    Error error;
    std::string message;
    bool invalid;
  };
  // Being a database error does not by itself mean an invalid batch: SQLSTATE 21000, raised here
  // when one statement would update the same row twice, expects true, while a pool timeout under
  // the same message prefix expects false.
  const Case cases[] = {
      {"database",
       Error(postgres_pool::Error::server("21000",
                                          "ON CONFLICT DO UPDATE command "
                                          "cannot affect row a second time")),
       "database error: server error 21000: ON CONFLICT DO UPDATE command cannot affect row a "
       "second time",
       true},
      {"other database", Error(postgres_pool::Error::pool_timed_out()),
       "database error: timed out waiting for a database connection", false},
      {"out of range",
       Error(OutOfRange{"promise_state_id 9223372036854775808 does not fit a bigint"}),
       "value out of range for the database column: promise_state_id 9223372036854775808 does "
       "not fit a bigint",
       false},
      {"divergent completions", Error(DivergentEffectNumber{{CompletionKey{a, 3}}}),
       "diverging effect numbers for already-recorded completions: [CompletionKey { vm_id: "
       "00000000-0000-0000-0000-000000000007, promise_state_id: 3 }]",
       false},
      {"not found", Error(NotFound{"vm executable", a.uuid()}),
       "vm executable 00000000-0000-0000-0000-000000000007 not found", false},
      {"nil id read back", Error(NilId{"workload_id"}),
       "nil uuid read from workload_id where an id is expected", false},
      {"negative limit", Error(NegativeLimit{-5}), "limit must not be negative, got -5", false},
      {"snapshot chunks", Error(SnapshotChunks{a, "3 of 4 chunks found"}),
       "snapshot chunks of 00000000-0000-0000-0000-000000000007: 3 of 4 chunks found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_invalid_batch(), c.invalid);
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres
