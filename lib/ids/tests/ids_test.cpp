/*
 * Checks the identifier types from the outside: text forms, generation, correlation metadata,
 * order and hashing. One fixed sample links the text and metadata tests, while the generator tests
 * look only at what holds for random ids: version, variant, time prefix and the absence of
 * repeats.
 */
#include <trelvon/ids/ids.hpp>

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace trelvon::ids {
namespace {

// All sixteen bytes differ, so swapped bytes would show. The version nibble, the high half of
// 0x6a, is 6, which neither generator writes: parsing does not restrict the version.
constexpr Uuid::Bytes sample_bytes{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b,
                                   0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3};

TEST(Ids, TextForms) {
  const auto sample = InstanceId::from_bytes(sample_bytes).value();
  EXPECT_EQ(sample.to_string(), "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
  EXPECT_EQ(sample.debug(), "InstanceId(0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3)");
  // Lengths 36, 36, 32, 38 and 45 reach every accepted branch of parse_uuid, and the single
  // expected value shows that letter case and wrapping are not kept.
  for (std::string_view text : {
           "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
           "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
           "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3",
           "{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}",
           "urn:uuid:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
       }) {
    SCOPED_TRACE(text);
    auto parsed = InstanceId::from_str(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, sample);
  }
}

TEST(Ids, TextErrors) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Positions count from zero in the whole text: the final g of 36 characters is at 35. The
  // bracketed row is 38 long and the urn:uuix: row 45, so both get past the length check and fail
  // on their wrapping.
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", "nil uuid is not allowed in IDs"},
      {"00000000000000000000000000000000", "nil uuid is not allowed in IDs"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f",
       "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f33",
       "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2fg",
       "invalid character: expected a hexadecimal digit, found `g` at 35"},
      {"0a1b2c3d+4e5f-6a7b-8c9d-aebfc0d1e2f3",
       "invalid group separator: expected `-`, found `+` at 8"},
      {"[0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3]",
       "invalid braces: expected the hyphenated form between `{` and `}`"},
      {"urn:uuix:0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
       "invalid prefix: expected `urn:uuid:` before the hyphenated form"},
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = NodeId::from_str(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  EXPECT_EQ(
      NodeId::from_str("").error().debug(),
      R"(Parse(UuidParseError("invalid length: expected 32, 36, 38 or 45 characters, found 0")))");
  // from_bytes has no text to misread, so its error is NilUuidError itself, without the Parse or
  // Nil wrapper that from_str adds.
  EXPECT_EQ(WorkflowVersionId::from_bytes(Uuid::Bytes{}).error().debug(), "NilUuidError");
}

TEST(Ids, NewV4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int k = 0; k < 100; ++k) {
    const auto id = NodeId::new_uuid_v4();
    const auto text = id.to_string();
    // Index 14 is the version digit, after 12 digits and two hyphens; index 19 is the first digit
    // of byte 8, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_FALSE(id.uuid().is_nil());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, NewV7CarriesItsMillisecondThenRandomBits) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  struct Case {
    std::string_view name;
    system_clock::time_point at;
    std::string_view prefix;  // the text form up to the version digit
  };
  // The 12 hex digits of the millisecond count are split 8 and 4 by a hyphen, then comes the
  // version: 0x0123456789ab gives 01234567-89ab-7. The row before the epoch has count -5, which is
  // clamped to zero.
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, "00000000-0000-7"},
      {"before the epoch counts as the epoch", system_clock::time_point{} - milliseconds(5),
       "00000000-0000-7"},
      {"one millisecond", system_clock::time_point{} + milliseconds(1), "00000000-0001-7"},
      {"2026-12-15T19:30:00.123Z", system_clock::time_point{} + milliseconds(1797363000123),
       "01a27b2e-e33b-7"},
      {"all 48 bits", system_clock::time_point{} + milliseconds(0x0123456789ab), "01234567-89ab-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    for (int k = 0; k < 50; ++k) {
      const auto text = Uuid::new_v7(c.at).to_string();
      EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix);
      EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
      seen.insert(text);
    }
    // 74 random bits: 50 ids of one millisecond all differ.
    EXPECT_EQ(seen.size(), 50u);
  }
}

TEST(Ids, NewV7OfALaterMillisecondSortsAfter) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::system_clock::now();
  for (int k = 0; k < 100; ++k) {
    // Both times share the fraction of t0, so their counts differ by exactly one and the first six
    // bytes settle the order before random bits are compared.
    const auto earlier = Uuid::new_v7(t0 + milliseconds(k));
    const auto later = Uuid::new_v7(t0 + milliseconds(k + 1));
    EXPECT_LT(earlier, later) << earlier.to_string() << " " << later.to_string();
  }
  // The instance ids the bridge and the scheduler draw are of this kind.
  const auto id = InstanceId::new_uuid_v7();
  EXPECT_EQ(id.to_string()[14], '7');
  // One millisecond before t0 is used because an id drawn in the same millisecond as t0 would be
  // ordered by its random bits.
  EXPECT_LT(Uuid::new_v7(t0 - milliseconds(1)), id.uuid());
}

TEST(Ids, MetadataCodec) {
  const auto sample = InstanceId::from_bytes(sample_bytes).value();
  std::vector<std::uint8_t> out;
  sample.encode(out);
  EXPECT_EQ(out, std::vector<std::uint8_t>(sample_bytes.begin(), sample_bytes.end()));

  out.insert(out.end(), {1, 2, 3, 4});
  // Of the 20 bytes decode takes 16, so the 4 that follow stay for the next reader.
  action_runtime_metadata_codec::ByteCursor with_rest{out};
  EXPECT_EQ(InstanceId::decode(with_rest).value(), sample);
  EXPECT_EQ(with_rest.remaining(), 4u);

  // One byte short; the 15 still remaining afterwards show that the length is tested before
  // anything is taken.
  action_runtime_metadata_codec::ByteCursor short_input{std::span(out).first(15)};
  auto too_short = ExecutionId::decode(short_input);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), IdDecodeError::TooShort);
  EXPECT_EQ(message(too_short.error()), "not enough bytes to decode id");
  EXPECT_EQ(short_input.remaining(), 15u);

  const std::vector<std::uint8_t> zeros(16, 0);
  action_runtime_metadata_codec::ByteCursor nil_input{zeros};
  auto nil = InstanceId::decode(nil_input);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error(), IdDecodeError::NilUuid);
  EXPECT_EQ(message(nil.error()), "nil uuid is not a valid id");
  EXPECT_EQ(debug(nil.error()), "NilUuid");
}

TEST(Ids, OrderedAndHashed) {
  const auto a = InstanceId::from_str("00000000-0000-0000-0000-000000000001").value();
  const auto b = InstanceId::from_str("00000000-0000-0000-0000-000000000002").value();
  EXPECT_LT(a, b);
  // The repeated a is dropped only if hash and equality agree on equal ids.
  std::unordered_set<InstanceId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  // Stops the build if one kind of identifier could be passed where another is expected.
  static_assert(!std::is_convertible_v<InstanceId, NodeId>);
}

}  // namespace
}  // namespace trelvon::ids
