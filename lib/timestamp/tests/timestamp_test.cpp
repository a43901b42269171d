#include <trelvon/timestamp/timestamp.hpp>

#include <gtest/gtest.h>

namespace trelvon::timestamp {
namespace {

TEST(Timestamp, RangeCheck) {
  struct Case {
    UtcInstant instant;
    std::string debug;
    bool accepted;
  };
  const Case cases[] = {
      {UtcInstant::from_civil(0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00Z", true},
      {UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'000), "9999-12-31T23:59:59.999999Z",
       true},
      {UtcInstant::from_civil(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00Z", true},
      {UtcInstant::from_civil(2024, 2, 29, 13, 5, 9, 120'000'000), "2024-02-29T13:05:09.120Z",
       true},
      {UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'001),
       "9999-12-31T23:59:59.999999001Z", false},
      {UtcInstant::from_civil(10000, 1, 1, 0, 0, 0, 0), "+10000-01-01T00:00:00Z", false},
      {UtcInstant::from_civil(-1, 12, 31, 23, 59, 59, 0), "-0001-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.instant.debug(), c.debug);
    auto checked = check_range(c.instant);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(
          checked.error().message(),
          "the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, got " +
              c.debug);
    }
  }
  EXPECT_EQ(UtcInstant::from_civil(1970, 1, 2, 0, 0, 1, 0).unix_seconds, 86401);
}

}  // namespace
}  // namespace trelvon::timestamp
