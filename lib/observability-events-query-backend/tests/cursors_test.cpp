/*
 * Checks which cursor texts are accepted, what error a refused one carries, and that encoding
 * followed by decoding keeps the position. List and timeline cursors go through the same table
 * because their text form is the same, while the tail cursor has a table of its own.
 */
#include <trelvon/observability_events_query_backend/query.hpp>

#include <gtest/gtest.h>

namespace trelvon::observability_events_query_backend {
namespace {

const std::string node_text = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
// Built from `node_text`, so it has to stay below it: globals in one source file are initialised
// in order of declaration.
const ids::NodeId node = *ids::NodeId::from_str(node_text);

TEST(EventPosition, DecodesThreePartsOrFailsWithTheWholeText) {
  struct Case {
    std::string text;
    std::optional<EventPosition> position;
  };
  // Signs are allowed on the numbers, even a leading "+", up to the largest signed 64-bit value.
  // Nothing is trimmed, so "5 " fails, and neither an empty id nor an empty sequence gets a
  // default.
  const Case cases[] = {
      {"0/" + node_text + "/5", EventPosition{timestamp::UtcMicros{0}, node, 5}},
      {"-1/" + node_text + "/-3", EventPosition{timestamp::UtcMicros{-1}, node, -3}},
      {"1700000000123456/" + node_text + "/+9223372036854775807",
       EventPosition{timestamp::UtcMicros{1'700'000'000'123'456}, node, INT64_MAX}},
      {"0/" + node_text, std::nullopt},
      {"a/" + node_text + "/5", std::nullopt},
      {"0/" + node_text + "/5/6", std::nullopt},
      {"0/" + node_text + "/", std::nullopt},
      {"0/00000000-0000-0000-0000-000000000000/5", std::nullopt},
      {"0//5", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"0/" + node_text + "/5 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = ListCursor::decode(c.text);
    auto timeline = VmTimelineCursor::decode(c.text);
    if (c.position) {
      ASSERT_TRUE(list.has_value()) << list.error().message();
      ASSERT_TRUE(timeline.has_value());
      EXPECT_EQ(list->position, *c.position);
      EXPECT_EQ(timeline->position, *c.position);
    } else {
      ASSERT_FALSE(list.has_value());
      ASSERT_FALSE(timeline.has_value());
      // The error must hold the full text, even when only one part was bad.
      EXPECT_EQ(list.error(), ParseCursorError{c.text});
      EXPECT_EQ(timeline.error(), ParseCursorError{c.text});
    }
  }
}

TEST(TailCursor, TheWholeTextIsOneSignedInteger) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> sequence;
  };
  // A position text is refused here, just as the bare "5" is refused by the list and timeline
  // cursors.
  const Case cases[] = {
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1/2", std::nullopt},
      {"0/" + node_text + "/5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cursor = TailCursor::decode(c.text);
    if (c.sequence) {
      ASSERT_TRUE(cursor.has_value());
      EXPECT_EQ(cursor->node_sequence, *c.sequence);
    } else {
      ASSERT_FALSE(cursor.has_value());
      EXPECT_EQ(cursor.error().message(), ParseCursorError{c.text}.message());
    }
  }
}

TEST(Cursors, EncodeThenDecodeGivesTheSamePosition) {
  // Negative times and both ends of the sequence range must survive the trip.
  const EventPosition positions[] = {
      {timestamp::UtcMicros{0}, node, 0},
      {timestamp::UtcMicros{-62'167'219'200'000'000}, node, INT64_MIN},
      {timestamp::UtcMicros{253'402'300'799'999'999}, node, INT64_MAX},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(encode_event_position(p));
    EXPECT_EQ(ListCursor::decode(ListCursor{p}.encode())->position, p);
    EXPECT_EQ(VmTimelineCursor::decode(VmTimelineCursor{p}.encode())->position, p);
    EXPECT_EQ(TailCursor::decode(TailCursor{p.node_sequence}.encode())->node_sequence,
              p.node_sequence);
  }
  // Fixes the literal form, since a round trip alone would still pass if encoder and decoder
  // changed together.
  EXPECT_EQ((ListCursor{{timestamp::UtcMicros{0}, node, 5}}.encode()), "0/" + node_text + "/5");
}

}  // namespace
}  // namespace trelvon::observability_events_query_backend
