/*
 * Exercises three conversions between program values and database columns: the signed distance
 * between two instants, the range check on a time-to-live, and the split of completion keys into
 * two parallel vectors. No database is opened; the functions are called directly with literal
 * inputs. Inputs cluster at the limits, so a shifted bound or a wrapped cast shows up as a
 * failure.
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
  // The result is target minus now: 16000 - 1000 gives 15000, and swapping the two flips the sign.
  // INT64_MAX - INT64_MIN does not fit 64 signed bits, so it has to saturate before the clamp;
  // wrapped, it would come out as -1.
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
  struct Case {
    const char* name;
    std::int64_t millis;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"default", 15'000, ""},
      {"largest", max_offset_micros / 1000, ""},
      {"one beyond the largest", max_offset_micros / 1000 + 1,
       "TRELVON_LOCK_TTL_MS must be between 1 and 31622400000000 milliseconds, got "
       "31622400000001"},
      {"far beyond", INT64_MAX,
       "TRELVON_LOCK_TTL_MS must be between 1 and 31622400000000 milliseconds, got "
       "9223372036854775807"},
      {"zero", 0, "TRELVON_LOCK_TTL_MS must be between 1 and 31622400000000 milliseconds, got 0"},
      {"negative", -1,
       "TRELVON_LOCK_TTL_MS must be between 1 and 31622400000000 milliseconds, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_ttl("TRELVON_LOCK_TTL_MS", std::chrono::milliseconds(c.millis));
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so an accepted value
      // never has its absent error read.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().setting, "TRELVON_LOCK_TTL_MS");
      EXPECT_EQ(r.error().millis, c.millis);
    }
  }
}

TEST(KeyColumns, RefusesPromiseIdsBeyondBigint) {
  ids::Uuid::Bytes raw{};
  raw[0] = 1;
  const InstanceId a = InstanceId::from_bytes(raw).value();
  std::vector<CompletionKey> ok{{a, 0}, {a, static_cast<std::uint64_t>(INT64_MAX)}};
  auto cols = key_columns(std::span<const CompletionKey>(ok));
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(cols->first, (std::vector<Uuid>{Uuid{raw}, Uuid{raw}}));
  EXPECT_EQ(cols->second, (std::vector<std::int64_t>{0, INT64_MAX}));
  // 2^63 is INT64_MAX + 1, the first unsigned id that a signed bigint cannot hold; a bare cast
  // would turn it negative.
  std::vector<CompletionKey> bad{{a, 1ULL << 63}};
  EXPECT_FALSE(key_columns(std::span<const CompletionKey>(bad)).has_value());
}

}  // namespace
}  // namespace trelvon::backend_postgres
