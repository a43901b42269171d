/*
 * Checks, without a database, the limits of the time, time-to-live and key conversions, and then
 * how backend errors describe and classify themselves. The tests share no state and can run in any
 * order. The first and last walk a table of cases in a loop, while the two between them assert
 * step by step.
 */
#include <trelvon/backend_postgres/backend.hpp>

#include <gtest/gtest.h>

namespace trelvon::backend_postgres {
namespace {

TEST(RemainingMicros, SaturatesAndClamps) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t target;
    std::int64_t expected;
  };
  // From 0 to INT64_MAX the difference still fits 64 bits and only the clamp acts. From INT64_MIN
  // it would be 2^64 - 1, so it must first saturate to INT64_MAX, and the reversed pair to
  // INT64_MIN, for the clamp to pick the limit with the right sign.
  const Case cases[] = {
      {"ahead", 1'000, 16'000, 15'000},
      {"behind", 16'000, 1'000, -15'000},
      {"far future clamps", 0, INT64_MAX, max_offset_micros},
      {"overflowing difference saturates then clamps", INT64_MIN, INT64_MAX, max_offset_micros},
      {"far past clamps", INT64_MAX, INT64_MIN, -max_offset_micros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remaining_micros(UtcMicros{c.now}, UtcMicros{c.target}), c.expected);
  }
}

TEST(ValidateTtl, RejectsZeroAndRangesBeyondTheDatabase) {
  using std::chrono::milliseconds;
  EXPECT_TRUE(validate_ttl("TRELVON_LOCK_TTL_MS", milliseconds(15'000)).has_value());
  // Integer division turns the microsecond limit into the last accepted whole millisecond,
  // 31622400000000; the bound is inclusive.
  EXPECT_TRUE(validate_ttl("TRELVON_LOCK_TTL_MS", milliseconds(max_offset_micros / 1000)));
  auto too_long = validate_ttl("TRELVON_LOCK_TTL_MS", milliseconds(INT64_MAX));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(),
            "TRELVON_LOCK_TTL_MS must be between 1 and 31622400000000 milliseconds, got "
            "9223372036854775807");
  // Zero falls just below the minimum of 1, so a lifetime that would expire at once is refused.
  EXPECT_FALSE(validate_ttl("x", milliseconds(0)).has_value());
}

TEST(KeyColumns, RefusesPromiseIdsBeyondBigint) {
  ids::Uuid::Bytes raw{};
  raw[0] = 1;
  const InstanceId a = InstanceId::from_bytes(raw).value();
  // Both keys share an instance, yet the output keeps one entry per key: the UUID is repeated, and
  // position i of the two vectors describes key i.
  std::vector<CompletionKey> ok{{a, 0}, {a, static_cast<std::uint64_t>(INT64_MAX)}};
  auto cols = key_columns(std::span<const CompletionKey>(ok));
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->first, (std::vector<Uuid>{Uuid{raw}, Uuid{raw}}));
  EXPECT_EQ(cols->second, (std::vector<std::int64_t>{0, INT64_MAX}));
  // One step past INT64_MAX makes the call return an error instead of columns holding a negative
  // id.
  std::vector<CompletionKey> bad{{a, 1ULL << 63}};
  EXPECT_FALSE(key_columns(std::span<const CompletionKey>(bad)).has_value());
}

TEST(BackendError, MessagesAndClassification) {
  ids::Uuid::Bytes raw{};
  raw[15] = 7;
  const InstanceId a = InstanceId::from_bytes(raw).value();
  struct Case {
    const char* name;
    Error error;
    std::string message;
    bool invalid;
  };
  // The flag follows the cause, not the message prefix: both of the first two rows are database
  // errors, but only the one with SQLSTATE 21000, where the batch itself hits a row twice, counts
  // as an invalid batch.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_invalid_batch(), c.invalid);
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres
