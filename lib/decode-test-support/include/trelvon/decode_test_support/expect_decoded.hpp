// The check of one row of a decoding table: the decoded value when the row names one, else the
// exact error text.
//
//   struct Case { std::string hex; std::optional<Op> value; std::string error; };
//   for (const auto& c : cases) {
//     SCOPED_TRACE(c.hex);
//     expect_decoded(msgpack::decode<Op>(msgpack::from_hex(c.hex)), c.value, c.error);
//   }
//
// For tests only; reports through GoogleTest on the calling thread.
#pragma once

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include <optional>
#include <string_view>

namespace trelvon::decode_test_support {

// With `value`: `decoded` must hold an equal value. Without: `decoded` must hold an error whose
// `message()` is `error`.
template <typename T, typename E>
void expect_decoded(const tl::expected<T, E>& decoded, const std::optional<T>& value,
                    std::string_view error) {
  if (value) {
    ASSERT_TRUE(decoded) << "expected a value, got the error: " << decoded.error().message();
    EXPECT_EQ(*decoded, *value);
  } else {
    ASSERT_FALSE(decoded) << "expected the error: " << error;
    EXPECT_EQ(decoded.error().message(), error);
  }
}

}  // namespace trelvon::decode_test_support
