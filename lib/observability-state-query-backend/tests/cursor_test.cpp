/*
 * Checks that a cursor decodes to its exact time and VM id, that a malformed one fails with its
 * full text in the message, and that decoding undoes encoding.
 */
#include <trelvon/observability_state_query_backend/query.hpp>

#include <gtest/gtest.h>

namespace trelvon::observability_state_query_backend {
namespace {

const std::string vm_text = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
const ids::InstanceId vm = *ids::InstanceId::from_str(vm_text);

TEST(InstanceCursor, DecodesMicrosAndAVmIdOrFailsWithTheWholeText) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;
  };
  // A leading sign is accepted; a missing slash or an empty part is not. 999999999999999999 fits
  // in 64 bits and is still refused, so the decoder's limit on times is narrower than the integer
  // type.
  const Case cases[] = {
      {"0/" + vm_text, 0},
      {"-1/" + vm_text, -1},
      {"+1700000000000001/" + vm_text, 1'700'000'000'000'001},
      {vm_text, std::nullopt},
      {"0/" + vm_text + "/5", std::nullopt},
      {"x/" + vm_text, std::nullopt},
      {"0/00000000-0000-0000-0000-000000000000", std::nullopt},
      {"0/", std::nullopt},
      {"/" + vm_text, std::nullopt},
      {"999999999999999999/" + vm_text, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cursor = InstanceCursor::decode(c.text);
    if (c.micros) {
      ASSERT_TRUE(cursor.has_value());
      EXPECT_EQ(cursor->last_at.micros, *c.micros);
      EXPECT_EQ(cursor->vm_id, vm);
    } else {
      ASSERT_FALSE(cursor.has_value());
      EXPECT_EQ(cursor.error().message(), "not a cursor: \"" + c.text + "\"");
    }
  }
}

TEST(InstanceCursor, EncodeThenDecodeGivesTheSamePosition) {
  // A negative, a zero and a large positive time must each survive the round trip.
  for (std::int64_t micros : {std::int64_t{-62'167'219'200'000'000}, std::int64_t{0},
                              std::int64_t{253'402'300'799'999'999}}) {
    const InstanceCursor c{timestamp::UtcMicros{micros}, vm};
    SCOPED_TRACE(c.encode());
    EXPECT_EQ(InstanceCursor::decode(c.encode()), c);
  }
  EXPECT_EQ((InstanceCursor{timestamp::UtcMicros{-1}, vm}.encode()), "-1/" + vm_text);
}

}  // namespace
}  // namespace trelvon::observability_state_query_backend
