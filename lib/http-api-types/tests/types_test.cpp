/*
 * Pins the text forms of the API value types: what each accepts from a query, what JSON it writes,
 * and which schema it registers. Parse results are flattened into one string by a shared helper,
 * so tables can list good and bad input side by side. Two small local types stand in as page item
 * and cursor position, to exercise the generic page and cursor templates without any real data
 * type.
 */
#include <trelvon/http_api_types/cursor.hpp>
#include <trelvon/http_api_types/limit.hpp>
#include <trelvon/http_api_types/nonzero_seconds.hpp>
#include <trelvon/http_api_types/page.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trelvon::http_api_types {
namespace {

using nlohmann::ordered_json;
using timestamp::Timestamp;

// T needs a to_json overload. String values come out with their JSON quotes, which is why the
// expected texts are raw literals, and the "error: " prefix keeps a refusal from looking like a
// value.
template <typename T>
std::string outcome(const tl::expected<T, std::string>& r) {
  if (!r) return "error: " + r.error();
  return ordered_json(*r).dump();
}

TEST(TimestampTest, QueryFormToWireForm) {
  struct Case {
    std::string text;
    std::string expected;  // the JSON form, or "error: ..."
  };
  // Fractions print with three digits when that is exact and six otherwise, so .5 becomes .500 and
  // a nine-digit fraction is cut to .123456. The epoch limit applies after the offset:
  // 00:30:00+00:30 lands exactly on 1970 and passes, one second less is refused. Year 0000 alone
  // is "before 1970", but with +00:01 it falls into year -1 and gets the range text, because that
  // check runs first.
  const Case cases[] = {
      {"2026-12-13T15:05:37Z", R"("2026-12-13T15:05:37Z")"},
      {"2026-12-13t15:05:37z", R"("2026-12-13T15:05:37Z")"},
      {"2026-12-13T15:05:37.5Z", R"("2026-12-13T15:05:37.500Z")"},
      {"2026-12-13T15:05:37.123456789Z", R"("2026-12-13T15:05:37.123456Z")"},
      {"2026-12-13T16:05:37+01:00", R"("2026-12-13T15:05:37Z")"},
      {"2026-12-13T00:30:00-01:00", R"("2026-12-13T01:30:00Z")"},
      {"2024-02-29T00:00:00Z", R"("2024-02-29T00:00:00Z")"},
      {"1970-01-01T00:00:00Z", R"("1970-01-01T00:00:00Z")"},
      {"1970-01-01T00:30:00+00:30", R"("1970-01-01T00:00:00Z")"},
      {"1969-12-31T23:59:59.999999Z", "error: before 1970-01-01T00:00:00Z"},
      {"1970-01-01T00:29:59+00:30", "error: before 1970-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "error: before 1970-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999Z", R"("9999-12-31T23:59:59.999999Z")"},
      {"9999-12-31T23:59:59-01:00",
       "error: the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, "
       "got +10000-01-01T00:59:59Z"},
      {"0000-01-01T00:00:00+00:01",
       "error: the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, "
       "got -0001-12-31T23:59:00Z"},
      {"2023-02-29T00:00:00Z", "error: input is out of range"},
      {"2026-13-01T00:00:00Z", "error: input is out of range"},
      {"2026-01-01T24:00:00Z", "error: input is out of range"},
      {"2026-01-01T00:00:60Z", "error: input is out of range"},
      {"2026-01-01T00:00:00+24:00", "error: input is out of range"},
      {"2026-01-01T00:00:00", "error: premature end of input"},
      {"2026-01-01", "error: premature end of input"},
      {"", "error: premature end of input"},
      {"2026-01-01T00:00:00 01:00", "error: input contains invalid characters"},
      {"2026-01-01T00:00:00.Z", "error: input contains invalid characters"},
      {"yesterday", "error: input contains invalid characters"},
      {"2026-01-01T00:00:00Zjunk", "error: trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(Timestamp::from_query(c.text)), c.expected);
  }
}

TEST(NumbersTest, LimitAndSecondsQueryForms) {
  struct Case {
    std::string text;
    std::string limit;    // Limit<1000>::from_query, then validate
    std::string seconds;  // NonZeroSeconds::from_query
  };
  // 18446744073709551615 is the largest 64-bit unsigned value: it still parses, and only the
  // limit's range refuses it. One more no longer fits and fails in the parse itself.
  const Case cases[] = {
      {"1", "1", "1"},
      {"1000", "1000", "1000"},
      {"+7", "7", "7"},
      {"0", "error: limit must be within 1..=1000, got 0", "error: seconds must be at least 1"},
      {"1001", "error: limit must be within 1..=1000, got 1001", "1001"},
      {"-1", "error: invalid digit found in string", "error: invalid digit found in string"},
      {"ten", "error: invalid digit found in string", "error: invalid digit found in string"},
      {"", "error: cannot parse integer from empty string",
       "error: cannot parse integer from empty string"},
      {"18446744073709551615", "error: limit must be within 1..=1000, got 18446744073709551615",
       "18446744073709551615"},
      {"18446744073709551616", "error: number too large to fit in target type",
       "error: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto limit = limit::Limit<1000>::from_query(c.text);
    if (limit) {
      // from_query reads the number without applying the upper bound, so 1001 gets this far. The
      // validation error replaces the value, leaving one outcome to compare.
      if (auto valid = limit->validate(); !valid) limit = tl::unexpected(valid.error());
    }
    EXPECT_EQ(outcome(limit), c.limit);
    EXPECT_EQ(outcome(nonzero_seconds::NonZeroSeconds::from_query(c.text)), c.seconds);
  }
  // The bound belongs to the type and is inclusive: 100 passes for Limit<100>, 101 does not.
  EXPECT_FALSE(limit::Limit<100>{101}.validate());
  EXPECT_TRUE(limit::Limit<100>{100}.validate());
}

TEST(UuidIdTest, RefusesMalformedAndNilIdentifiers) {
  using NodeId = uuid_id::UuidId<ids::NodeTag>;
  // Upper case is accepted on input, but the output is lower case.
  EXPECT_EQ(outcome(NodeId::from_query("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3")),
            R"("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3")");
  EXPECT_EQ(outcome(NodeId::from_query("00000000-0000-0000-0000-000000000000")),
            "error: nil uuid is not allowed in IDs");
  const auto bad = NodeId::from_query("xyz");
  ASSERT_FALSE(bad);
  // Only the prefix is pinned, and the full text is printed if the check fails.
  EXPECT_TRUE(bad.error().starts_with("UUID parsing failed: ")) << bad.error();
}

// Smallest type a Cursor can carry here: encode and decode are inverse, so n = 2 travels as "p2".
struct Position {
  std::uint64_t n;
  std::string encode() const { return "p" + std::to_string(n); }
  static tl::expected<Position, std::string> decode(std::string_view text) {
    // The length is tested first, so text[0] is never read from empty text. "q" already fails on
    // its length.
    if (text.size() < 2 || text[0] != 'p') return tl::unexpected(std::string("not a position"));
    return Position{std::stoull(std::string(text.substr(1)))};
  }
};

// The schema name is also used to build the page's name, ItemPage.
struct Item {
  int n;
  static std::string schema_name() { return "Item"; }
  static ordered_json schema(Schemas&) { return {{"type", "integer"}}; }
};
// Found by argument-dependent lookup, so it has to stay in Item's namespace for pages of Item to
// convert to JSON.
void to_json(ordered_json& j, const Item& i) {
  j = i.n;
}

using ItemPage = page::Page<Item, cursor::Cursor<Position>>;

TEST(PageTest, WireFormAlwaysCarriesNext) {
  // An empty page still writes next, as null, so a client can rely on the key being there.
  EXPECT_EQ(ordered_json(ItemPage{}).dump(), R"({"items":[],"next":null})");
  EXPECT_EQ(ordered_json(ItemPage{{Item{1}, Item{2}}, cursor::Cursor<Position>{{2}}}).dump(),
            R"({"items":[1,2],"next":"p2"})");
  EXPECT_EQ(outcome(cursor::Cursor<Position>::from_query("q")), "error: not a position");
}

TEST(SchemaTest, NamedSchemasAndReferences) {
  Schemas schemas;
  // This single call also registers Item and Cursor, which are checked below though no line asks
  // for them directly.
  EXPECT_EQ(schemas.ref<ItemPage>().dump(), R"({"$ref":"#/components/schemas/ItemPage"})");
  schemas.ref<limit::Limit<100>>();
  schemas.ref<uuid_id::UuidId<ids::InstanceTag>>();
  schemas.ref<Timestamp>();
  schemas.ref<nonzero_seconds::NonZeroSeconds>();
  // Held as const, so indexing a name that was not registered cannot quietly add it.
  const auto& all = schemas.all();
  EXPECT_EQ(all["Item"].dump(), R"({"type":"integer"})");
  EXPECT_EQ(all["Cursor"].dump(), R"({"type":"string"})");
  // The optional cursor is described as either a reference or null, matching the null written by
  // an empty page.
  EXPECT_EQ(all["ItemPage"]["properties"]["next"]["oneOf"].dump(),
            R"([{"$ref":"#/components/schemas/Cursor"},{"type":"null"}])");
  // The bound is part of the schema name as well as its maximum, so limits with different bounds
  // do not collide.
  EXPECT_EQ(all["Limit100"].dump(), R"({"type":"integer","minimum":1,"maximum":100})");
  EXPECT_EQ(all["InstanceId"].dump(), R"({"type":"string","format":"uuid"})");
  EXPECT_EQ(all["Timestamp"].dump(), R"({"type":"string","format":"date-time"})");
  EXPECT_EQ(all["NonZeroSeconds"].dump(), R"({"type":"integer","format":"uint64","minimum":1})");
}

}  // namespace
}  // namespace trelvon::http_api_types
