/*
 * Converts bytes to hexadecimal text and back. Both from_hex functions run one parser and differ
 * in what it skips and whether it copies quoted text. Malformed input aborts the process, so
 * callers must pass text known to be well formed.
 */
#include <trelvon/msgpack/hex.hpp>

#include <cstdio>
#include <cstdlib>

namespace trelvon::msgpack {

namespace {

[[noreturn]] void malformed(const char* what) {
  std::fprintf(stderr, "from_hex: %s\n", what);
  std::abort();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  malformed("not a hexadecimal digit");
}

// Appends the bytes of `hex`, skipping the characters `skip` accepts and, when `text` is set,
// copying "quoted text" as written.
template <typename Skip>
Bytes parse(std::string_view hex, Skip skip, bool text) {
  Bytes out;
  // The first digit of a pair, or -1 between pairs. Skipping leaves it alone, so "9 2" is one
  // byte, 92.
  int pending = -1;
  for (std::size_t k = 0; k < hex.size(); ++k) {
    const char c = hex[k];
    if (skip(c)) continue;
    // A quote between the two digits of a byte falls through to hex_digit and aborts. There are no
    // escapes, so the text can't contain a quote.
    if (text && c == '"' && pending < 0) {
      const auto end = hex.find('"', k + 1);
      if (end == std::string_view::npos) malformed("unterminated text");
      out.insert(out.end(), hex.begin() + static_cast<std::ptrdiff_t>(k + 1),
                 hex.begin() + static_cast<std::ptrdiff_t>(end));
      // Stops on the closing quote; the loop's increment steps past it.
      k = end;
      continue;
    }
    const int v = hex_digit(c);
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) malformed("odd number of digits");
  return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

Bytes from_hex(std::string_view hex) {
  return parse(
      hex, [](char c) { return c == ' '; }, false);
}

Bytes from_hex_and_text(std::string_view hex) {
  return parse(
      hex, [](char c) { return c == ' ' || c == '\n'; }, true);
}

}  // namespace trelvon::msgpack
