/*
 * Pins the msgpack form of a schedule definition: the exact bytes written, other forms accepted
 * when reading, and the error texts. Test data is written as hex bytes mixed with quoted text,
 * which from_hex_and_text turns into bytes. The rows go through one shared codec, and a row's
 * title is added to its failure report.
 */
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::scheduler_core {
namespace {

using msgpack::to_hex;
using vm_codec_msgpack::MsgPackCodec;

const MsgPackCodec codec;

// value() throws if the text does not parse, so callers must pass a valid expression.
CronExpression cron(std::string text) {
  return CronExpression::parse(std::move(text)).value();
}

TEST(ScheduleDefinition, StoredFormByteForByte) {
  struct Case {
    std::string_view what;
    ScheduleDefinition definition;
    std::string_view bytes;
  };
  // 93 opens an array of the three fields in order, and 81 a map of one entry from variant name to
  // payload. The integers here take the shortest form that fits: 60 is the single byte 3c, 300 is
  // cd 01 2c, and 0x100000000, one past 32 bits, needs cf and eight bytes.
  const Case cases[] = {
      {"every 60 seconds",
       {Schedule{IntervalSeconds{60}}, 0, false},
       R"(93 81 af "IntervalSeconds" 3c 00 c2)"},
      {"cron with jitter and duplicates",
       {Schedule{cron("*/5 * * * *")}, 300, true},
       R"(93 81 ae "CronExpression" ab "*/5 * * * *" cd 01 2c c3)"},
      {"a long interval",
       {Schedule{IntervalSeconds{0x100000000}}, 1, false},
       R"(93 81 af "IntervalSeconds" cf 00 00 00 01 00 00 00 00 01 c2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgpack::Bytes out;
    ASSERT_TRUE(codec.encode(out, c.definition));
    EXPECT_EQ(to_hex(out), to_hex(msgpack::from_hex_and_text(c.bytes)));
    auto back = codec.decode<ScheduleDefinition>(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.definition);
  }
}

TEST(ScheduleDefinition, ReadsTheMapFormAndBinaryKeys) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
  };
  const ScheduleDefinition expected{Schedule{cron("0 0 * * * *")}, 7, true};
  // Every row must decode to the same definition. Map entries may change order and be keyed by
  // name, by position 0 to 2 or by binary data. An unknown key is skipped with its whole value,
  // here an array of two.
  const Case cases[] = {
      {"map form",
       R"(83 a8 "schedule" 81 ae "CronExpression" ab "0 0 * * * *" ae "jitter_seconds" 07
          af "allow_duplicate" c3)"},
      {"map form, other order, unknown key skipped",
       R"(84 af "allow_duplicate" c3 a4 "note" 92 a1 "x" c0 ae "jitter_seconds" 07
          a8 "schedule" 81 ae "CronExpression" ab "0 0 * * * *")"},
      {"map keyed by position", R"(83 00 81 ae "CronExpression" ab "0 0 * * * *" 01 07 02 c3)"},
      {"variant key as binary data", R"(93 81 c4 0e "CronExpression" ab "0 0 * * * *" 07 c3)"},
      {"field keys as binary data",
       R"(83 c4 08 "schedule" 81 ae "CronExpression" ab "0 0 * * * *" c4 0e "jitter_seconds" 07
          c4 0f "allow_duplicate" c3)"},
      {"bytes after the value are ignored",
       R"(93 81 ae "CronExpression" ab "0 0 * * * *" 07 c3 c1 c1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = codec.decode<ScheduleDefinition>(msgpack::from_hex_and_text(c.bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected);
  }
}

TEST(ScheduleDefinition, DecodeErrors) {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    std::string_view message;
  };
  // The first two rows are good msgpack but bad cron: the codec parses the text while decoding, so
  // they fail here and not at the first run, and the parser's message comes through word for word.
  // In the fractional row the bytes after cb are the 64-bit floating point form of 1.5, which is
  // refused rather than rounded.
  const Case cases[] = {
      {"stored expression with a year field",
       R"(93 81 ae "CronExpression" b0 "0 0 0 1 1 * 2030" 00 c2)",
       R"(year field in cron expression "0 0 0 1 1 * 2030" is not supported)"},
      {"stored expression corrupted", R"(93 81 ae "CronExpression" aa "* * * 13 *" 00 c2)",
       R"(invalid cron expression "* * * 13 *": month field: value 13 is out of range 1-12)"},
      {"unknown variant", R"(93 81 a6 "Weekly" 01 00 c2)",
       "unknown variant `Weekly`, expected `CronExpression` or `IntervalSeconds`"},
      {"negative interval", R"(93 81 af "IntervalSeconds" ff 00 c2)",
       "invalid value: integer `-1`, expected u64"},
      {"fractional jitter", R"(93 81 af "IntervalSeconds" 3c cb 3f f8 00 00 00 00 00 00 c2)",
       "invalid type: floating point `1.5`, expected u64"},
      {"expression not a string", R"(93 81 ae "CronExpression" 05 00 c2)",
       "invalid type: integer `5`, expected a string"},
      {"two elements", R"(92 81 af "IntervalSeconds" 3c 00)",
       "invalid length 2, expected struct ScheduleDefinition with 3 elements"},
      {"map without a schedule", R"(82 ae "jitter_seconds" 00 af "allow_duplicate" c2)",
       "missing field `schedule`"},
      {"schedule map of two entries",
       R"(93 82 af "IntervalSeconds" 3c ae "CronExpression" a1 "*" 00 c2)",
       "array had incorrect length, expected 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = codec.decode<ScheduleDefinition>(msgpack::from_hex_and_text(c.bytes));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trelvon::scheduler_core
