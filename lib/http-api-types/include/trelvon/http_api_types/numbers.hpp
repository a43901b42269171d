// Unsigned decimal integers as query and path values.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::http_api_types {

// Decimal digits with an optional leading '+'. Refusals: "cannot parse integer from empty
// string", "invalid digit found in string" (a sign '-', a blank, a letter),
// "number too large to fit in target type".
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace trelvon::http_api_types
