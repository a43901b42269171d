/*
 * Runs the helper on matching outcomes, which must pass silently, and on mismatches, whose
 * failures are captured and matched by a substring of their message.
 */
#include <trelvon/decode_test_support/expect_decoded.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trelvon::decode_test_support {
namespace {

struct Error {
  std::string text;
  std::string message() const { return text; }
};
using Result = tl::expected<int, Error>;

TEST(ExpectDecoded, PassesOnlyOnTheNamedOutcome) {
  expect_decoded(Result{7}, std::optional<int>{7}, "");
  expect_decoded(Result{tl::unexpected(Error{"bad"})}, std::optional<int>{}, "bad");

  // A wrong value is a nonfatal failure; a wrong kind of outcome is fatal, because the helper
  // could not go on to read it.
  EXPECT_NONFATAL_FAILURE(expect_decoded(Result{8}, std::optional<int>{7}, ""), "Which is: 7");
  // GoogleTest runs this statement in a static function, so it cannot use local variables; the
  // arguments are built in place.
  EXPECT_FATAL_FAILURE(
      expect_decoded(Result{tl::unexpected(Error{"bad"})}, std::optional<int>{7}, ""),
      "expected a value, got the error: bad");
  EXPECT_FATAL_FAILURE(expect_decoded(Result{7}, std::optional<int>{}, "bad"),
                       "expected the error: bad");
  EXPECT_NONFATAL_FAILURE(
      expect_decoded(Result{tl::unexpected(Error{"worse"})}, std::optional<int>{}, "bad"), "worse");
}

}  // namespace
}  // namespace trelvon::decode_test_support
