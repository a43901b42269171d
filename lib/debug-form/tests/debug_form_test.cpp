/*
 * Table-driven checks of quoting, list formatting and UTF-8 fault reporting. Each UTF-8 row drives
 * both `check_utf8` and `lossy_utf8`, so the fault text and the repaired output are held to the
 * same input.
 */
#include <trelvon/debug_form/debug_form.hpp>

#include <gtest/gtest.h>

namespace trelvon::debug_form {
namespace {

TEST(Quoted, EscapesLikeTheDebugForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The row with a NUL passes an explicit length, since a view built from a plain literal would
  // end at the NUL and test an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"TypeError", R"("TypeError")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("\0x", 2), R"("\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoted(c.in), c.out);
  }
}

// `Item::debug` returns its text bare, so the expected strings show just what `list_debug` adds:
// brackets and ", " between items.
TEST(ListDebug, BracketsAndSeparators) {
  struct Item {
    std::string text;
    std::string debug() const { return text; }
  };
  EXPECT_EQ(list_debug(std::vector<Item>{}), "[]");
  EXPECT_EQ(list_debug(std::vector<Item>{{"r0"}}), "[r0]");
  EXPECT_EQ(list_debug(std::vector<Item>{{"r0"}, {"Some(1)"}, {"None"}}), "[r0, Some(1), None]");
}

TEST(Utf8, FaultsDescribeTheFirstBadSequence) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> fault;
    std::string_view lossy;
  };
  // The number of marks follows the fault lengths. In ed a0 80 the second byte is refused, giving
  // length 1; a0 and 80 then fail alone, so three marks result. In e2 82 'x' two bytes form one
  // fault and yield one mark.
  const Case cases[] = {
      {"plain ascii text longer than eight", std::nullopt, "plain ascii text longer than eight"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xef\xbf\xbd"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1", "a\xef\xbf\xbd"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xef\xbf\xbdx"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0", "\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lossy);
    const auto fault = check_utf8(c.in);
    // Must be fatal: the comparison below dereferences `c.fault`, which is valid only if both
    // sides agree.
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (fault) {
      EXPECT_EQ(fault->message(), *c.fault);
    }
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

}  // namespace
}  // namespace trelvon::debug_form
