// Cursor: where a paged read resumes, as the opaque text of a position.
//
// A position type `P` has `std::string encode() const` and
// `static tl::expected<P, E> decode(std::string_view)`, where E is std::string or has
// `message()`; a text that does not decode is refused with that message.
#pragma once

#include <trelvon/http_api_types/schema.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <type_traits>

namespace trelvon::http_api_types::cursor {

template <typename E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return std::string(e);
  } else {
    return e.message();
  }
}

template <typename P>
concept Position = requires(const P& p, std::string_view text) {
  { p.encode() } -> std::convertible_to<std::string>;
  P::decode(text).has_value();
};

template <Position P>
struct Cursor {
  P position;

  [[nodiscard]] static tl::expected<Cursor, std::string> from_query(std::string_view text) {
    auto decoded = P::decode(text);
    if (!decoded) return tl::unexpected(error_text(decoded.error()));
    return Cursor{std::move(*decoded)};
  }

  static std::string schema_name() { return "Cursor"; }
  static nlohmann::ordered_json schema(Schemas&) { return {{"type", "string"}}; }
};

template <Position P>
void to_json(nlohmann::ordered_json& j, const Cursor<P>& c) {
  j = c.position.encode();
}

}  // namespace trelvon::http_api_types::cursor
