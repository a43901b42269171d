/*
 * Turns decimal text into a 64-bit unsigned value or a refusal message.
 */
#include <trelvon/http_api_types/numbers.hpp>

#include <limits>

namespace trelvon::http_api_types {

tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  // Only noted here, so a bad character after too many digits still gets the invalid digit
  // message.
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: 1844674407370955161 can take a 5 but not a 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return tl::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace trelvon::http_api_types
