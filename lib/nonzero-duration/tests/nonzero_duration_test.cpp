#include <trelvon/nonzero_duration/nonzero_duration.hpp>

#include <gtest/gtest.h>

namespace trelvon::nonzero_duration {
namespace {

TEST(NonZeroDuration, DebugForms) {
  struct Case {
    std::uint64_t secs;
    std::uint64_t nanos;
    std::string debug;
  };
  const Case cases[] = {
      {10, 0, "NonZeroDuration(10s)"},
      {1, 500'000'000, "NonZeroDuration(1.5s)"},
      {0, 250'000'000, "NonZeroDuration(250ms)"},
      {1, 1, "NonZeroDuration(1.000000001s)"},
      {0, 1'500'000, "NonZeroDuration(1.5ms)"},
      {0, 1'000, "NonZeroDuration(1\xc2\xb5s)"},
      {0, 1'001, "NonZeroDuration(1.001\xc2\xb5s)"},
      {0, 7, "NonZeroDuration(7ns)"},
      {0, 2'000'000'000, "NonZeroDuration(2s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    auto d = NonZeroDuration::make(c.secs, c.nanos);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->debug(), c.debug);
  }
  EXPECT_EQ(NonZeroDuration::from_millis(10000)->debug(), "NonZeroDuration(10s)");
  EXPECT_EQ(NonZeroDuration::from_millis(250)->debug(), "NonZeroDuration(250ms)");
  EXPECT_EQ(NonZeroDuration::from_millis(1500)->subsec_nanos(), 500'000'000u);
}

TEST(NonZeroDuration, ZeroAndConversions) {
  EXPECT_EQ(NonZeroDuration::make(0, 0).error().debug(), "ZeroDurationError");
  EXPECT_FALSE(NonZeroDuration::from_millis(0));
  EXPECT_FALSE(NonZeroDuration::from_std(std::chrono::nanoseconds(-5)));
  EXPECT_EQ(NonZeroDuration::from_std(std::chrono::milliseconds(1500))->to_std(),
            std::chrono::milliseconds(1500));
  EXPECT_EQ(NonZeroDuration::make(UINT64_MAX, 0)->to_std(), std::chrono::nanoseconds::max());
  EXPECT_EQ(NonZeroDuration::make(UINT64_MAX, 2'000'000'000)->secs(), UINT64_MAX);
}

}  // namespace
}  // namespace trelvon::nonzero_duration
