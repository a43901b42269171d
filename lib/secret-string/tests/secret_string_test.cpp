/*
 * Checks that SecretString hands back its text while debug() stays redacted, that copies and moves
 * carry the text over, and that wipe leaves only zeros.
 */
#include <trelvon/secret_string/secret_string.hpp>

#include <gtest/gtest.h>

namespace trelvon::secret_string {
namespace {

TEST(SecretString, ExposesTextAndNeverPrintsIt) {
  for (std::string_view text : {"", "postgresql://u:pw@h/db"}) {
    SCOPED_TRACE(text);
    auto s = SecretString::from_str(text);
    EXPECT_EQ(s.expose_secret(), text);
    EXPECT_EQ(s.debug(), "SecretString([REDACTED])");
  }
}

TEST(SecretString, CopyAndMoveKeepTheText) {
  auto a = SecretString::from_str("long enough to leave the small buffer: 0123456789");
  SecretString b = a;
  // b was copied before this move, so it still holds the text once a has been wiped.
  SecretString c = std::move(a);
  EXPECT_EQ(b.expose_secret(), c.expose_secret());
  EXPECT_TRUE(a.expose_secret().empty());  // NOLINT(bugprone-use-after-move): wiped by move
  b = SecretString::from_str("x");
  EXPECT_EQ(b.expose_secret(), "x");
}

TEST(SecretString, WipeZeroesWholeCapacity) {
  for (std::size_t len : {5u, 100u}) {
    SCOPED_TRACE(len);
    std::string s(len, 'k');
    // Reserves past the text (5 to 10, 100 to 200) so the loop below also covers bytes beyond the
    // size.
    s.reserve(len * 2);
    const char* data = s.data();
    std::size_t capacity = s.capacity();
    SecretString::wipe(s);
    EXPECT_EQ(s.size(), 0u);
    ASSERT_EQ(s.data(), data);  // storage kept, only zeroed
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
  }
}

}  // namespace
}  // namespace trelvon::secret_string
