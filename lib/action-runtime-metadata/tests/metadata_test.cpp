/*
 * Pins the byte layout of correlation metadata and the ways decoding it fails. Values are encoded
 * and compared as hex, then read back through a ByteCursor whose remaining count shows how much a
 * decode consumed. The hex comparisons are needed beside the round trips: a byte-order change made
 * in both encode and decode would still read back equal.
 */
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/msgpack/hex.hpp>

#include <gtest/gtest.h>

namespace trelvon::action_runtime_metadata {
namespace {

using ids::InstanceId;
using msgpack::from_hex;
using msgpack::to_hex;
using NodeMetadata = WithVmId<InstanceId, ActionCallCorrelation>;

// The sixteen bytes all differ, so a swapped or shifted byte shows up in the hex comparison.
const InstanceId sample = InstanceId::from_str("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3").value();

TEST(Correlation, EncodesBigEndianAndDecodesBack) {
  std::vector<std::uint8_t> out;
  ActionCallCorrelation{1, 2}.encode(out);
  EXPECT_EQ(to_hex(out), "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02");
  ByteCursor cursor{out};
  EXPECT_EQ(ActionCallCorrelation::decode(cursor).value(), (ActionCallCorrelation{1, 2}));
  EXPECT_EQ(cursor.remaining(), 0u);

  std::vector<std::uint8_t> max;
  ActionCallCorrelation{UINT64_MAX, 0x0102030405060708}.encode(max);
  ByteCursor max_cursor{max};
  EXPECT_EQ(ActionCallCorrelation::decode(max_cursor).value(),
            (ActionCallCorrelation{UINT64_MAX, 0x0102030405060708}));

  // One byte short of two numbers. The size check comes before the first take, so all 15 bytes
  // remain; reading the first number before checking would leave 7.
  ByteCursor short_cursor{std::span(out).first(15)};
  auto too_short = ActionCallCorrelation::decode(short_cursor);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "not enough bytes to decode ActionCallCorrelation");
  EXPECT_EQ(short_cursor.remaining(), 15u);
}

TEST(WithVmId, NodeMetadataIs32Bytes) {
  std::vector<std::uint8_t> out;
  NodeMetadata{sample, {5, 3}}.encode(out);
  EXPECT_EQ(to_hex(out),
            "0a 1b 2c 3d 4e 5f 6a 7b 8c 9d ae bf c0 d1 e2 f3 "
            "00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 03");
  ByteCursor cursor{out};
  EXPECT_EQ(NodeMetadata::decode(cursor).value(), (NodeMetadata{sample, {5, 3}}));
}

TEST(WithVmId, DecodeErrors) {
  const auto valid = from_hex(
      "0a 1b 2c 3d 4e 5f 6a 7b 8c 9d ae bf c0 d1 e2 f3 "
      "00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 03");
  struct Case {
    std::string_view what;
    std::vector<std::uint8_t> bytes;
    std::string error;
    std::string debug;
  };
  // With 31 bytes the id takes 16 and leaves 15, so the correlation is what fails; with 10 bytes
  // the id itself does. The nil case is long enough and is refused for its value.
  const Case cases[] = {
      {"31 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 31),
       "correlation: not enough bytes to decode ActionCallCorrelation",
       "Correlation(ActionCallCorrelationDecodeError)"},
      {"nil instance", std::vector<std::uint8_t>(32, 0), "vm id: nil uuid is not a valid id",
       "VmId(NilUuid)"},
      {"10 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 10),
       "vm id: not enough bytes to decode id", "VmId(TooShort)"},
      {"empty", {}, "vm id: not enough bytes to decode id", "VmId(TooShort)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteCursor cursor{c.bytes};
    auto r = NodeMetadata::decode(cursor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().debug(), c.debug);
    ASSERT_EQ(r.error().causes().size(), 1u);
  }
  // Bytes after the 32nd are ignored.
  auto longer = valid;
  // That makes 40 bytes, of which the id and the correlation take 16 each, leaving 8 in the
  // cursor.
  longer.insert(longer.end(), 8, 0xee);
  ByteCursor cursor{longer};
  EXPECT_EQ(NodeMetadata::decode(cursor).value(), (NodeMetadata{sample, {5, 3}}));
  EXPECT_EQ(cursor.remaining(), 8u);
}

}  // namespace
}  // namespace trelvon::action_runtime_metadata
