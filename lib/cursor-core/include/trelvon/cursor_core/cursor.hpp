// Keyset cursors: a read's position as one line of text, and a page of items with the cursor
// of its last item.
//
//   struct MyCursor {
//     std::int64_t seq;
//     std::string encode() const { return encode_i64(seq); }
//     static tl::expected<MyCursor, ParseCursorError> decode(std::string_view t);
//   };
//   static_assert(EncodeCursor<MyCursor> && DecodeCursor<MyCursor>);
//
// A cursor's text is opaque to clients: they only send back what a page gave them. Every
// failure to decode any part of a text is one `ParseCursorError` holding the whole text.
// Plain values and pure functions; any thread.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::cursor_core {

struct ParseCursorError {
  std::string text;
  // "not a cursor: \"{text}\"", the text escaped as a string literal.
  [[nodiscard]] std::string message() const;
  // "ParseCursorError { text: \"...\" }"
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ParseCursorError&, const ParseCursorError&) = default;
};

template <typename P>
concept EncodeCursor = requires(const P& p) {
  { p.encode() } -> std::same_as<std::string>;
};

template <typename P>
concept DecodeCursor = requires(std::string_view text) {
  { P::decode(text) } -> std::same_as<tl::expected<P, ParseCursorError>>;
};

// One page of a keyset-paged read: `next` is the cursor of the last item, absent exactly when
// `items` is empty.
template <typename Item, typename Cursor>
struct Page {
  std::vector<Item> items;
  std::optional<Cursor> next;
};

// Signed microseconds since 1970-01-01T00:00:00Z in decimal.
[[nodiscard]] std::string encode_micros(timestamp::UtcMicros at);
// The inverse; none unless the text is a signed integer (see `decode_i64`) naming an instant
// within the range of `timestamp::check_range`.
[[nodiscard]] std::optional<timestamp::UtcMicros> decode_micros(std::string_view text);

// Decimal with a leading "-" when negative.
[[nodiscard]] std::string encode_i64(std::int64_t value);
// An optional single "+" or "-", then one or more decimal digits and nothing else, within the
// signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> decode_i64(std::string_view text);

// An identifier by its own parser (which refuses the nil UUID).
template <typename IdT>
[[nodiscard]] std::optional<IdT> decode_id(std::string_view text) {
  auto id = IdT::from_str(text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace trelvon::cursor_core
