#include <trelvon/config/parse.hpp>

#include <cstdint>

namespace trelvon::config::parse {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `text[i]` (the reader hands over valid UTF-8 only);
// returns it and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : 4;
  if (i + len > text.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  }
  return {c, len};
}

// Start of the last code point that ends at `end` (exclusive).
std::size_t last_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view trim(std::string_view piece) {
  std::size_t begin = 0;
  while (begin < piece.size()) {
    auto [c, len] = decode_at(piece, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = piece.size();
  while (end > begin) {
    const std::size_t start = last_start(piece, end);
    if (!is_white_space(decode_at(piece, start).first)) break;
    end = start;
  }
  return piece.substr(begin, end - begin);
}

}  // namespace

tl::expected<CommaSeparated::value_type, env::ParseError> CommaSeparated::parse(
    std::string_view text) {
  value_type out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace trelvon::config::parse
