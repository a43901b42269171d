/*
 * Makes, prints and parses the 16-byte values behind the identifier types. Both generators take
 * random bytes from the kernel and then stamp version and variant over them; parse_uuid picks a
 * form by length and hands the digits to parse_body. Parsing reports failure as a value, while a
 * failing random source ends the process. No state is shared between calls.
 */
#include <trelvon/ids/ids.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace trelvon::ids {

namespace {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so each pass asks
    // only for the part still unfilled.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier can be made; this is not recoverable.
      std::fputs("getrandom failed: no random source for a new uuid\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

// Version in the high nibble of byte 6, variant 10 in the high bits of byte 8.
void stamp(Uuid::Bytes& bytes, std::uint8_t version) {
  // The low nibble of byte 6 and the low six bits of byte 8 stay random: with version 4, 0xab
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes;
  fill_random(bytes);
  // Stamping comes after the fill, which would otherwise overwrite the version and variant. The
  // bits set here also keep the result from being nil.
  stamp(bytes, 4);
  return Uuid(bytes);
}

Uuid Uuid::new_v7(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // Before the epoch counts as the epoch; 48 bits of milliseconds last until the year 10889.
  const auto stamp_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
  Bytes bytes;
  for (std::size_t k = 0; k < 6; ++k) {
    // Most significant byte first, so byte order is time order: the shifts run from 40 down to 0,
    // and 1 ms gives 00 00 00 00 00 01.
    bytes[k] = static_cast<std::uint8_t>(stamp_ms >> (8 * (5 - k)));
  }
  // Only bytes 6 to 15 are filled, leaving the time intact; of these 80 bits stamp fixes six,
  // which leaves 74 random.
  fill_random(std::span(bytes).subspan(6));
  stamp(bytes, 7);
  return Uuid(bytes);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < 16; ++k) {
    // A hyphen before each of these bytes gives groups of 8, 4, 4, 4 and 12 digits.
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    out.push_back(digits[bytes_[k] >> 4]);
    out.push_back(digits[bytes_[k] & 0x0f]);
  }
  return out;
}

std::string UuidParseError::debug() const {
  return "UuidParseError(" + debug_form::quoted(text) + ")";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::expected<Uuid, UuidParseError> fail(std::string text) {
  return tl::unexpected(UuidParseError{std::move(text)});
}

// `body` is 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23; `offset` is where the
// body starts in the original text (for positions in messages).
tl::expected<Uuid, UuidParseError> parse_body(std::string_view body, std::size_t offset) {
  // Length alone tells the two layouts apart, so a hyphen in a 32-character body is an invalid
  // character.
  const bool hyphenated = body.size() == 36;
  Uuid::Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    const char c = body[k];
    if (hyphenated && (k == 8 || k == 13 || k == 18 || k == 23)) {
      if (c != '-') {
        return fail(fmt::format("invalid group separator: expected `-`, found `{}` at {}",
                                debug_form::lossy_utf8(std::string_view(&c, 1)), offset + k));
      }
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return fail(fmt::format("invalid character: expected a hexadecimal digit, found `{}` at {}",
                              debug_form::lossy_utf8(std::string_view(&c, 1)), offset + k));
    }
    // An even nibble goes to the high half and the odd one is OR-ed in below it: "4e" gives 0x40,
    // then 0x4e. This relies on the bytes starting at zero.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return Uuid(bytes);
}

}  // namespace

tl::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
      return parse_body(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return fail("invalid braces: expected the hyphenated form between `{` and `}`");
      }
      // Offset 1 counts the brace, so a bad digit at body index 35 is reported at 36, its place in
      // the full text.
      return parse_body(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        return fail("invalid prefix: expected `urn:uuid:` before the hyphenated form");
      }
      return parse_body(text.substr(9), 9);
    default:
      return fail(fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}",
                              text.size()));
  }
}

std::string IdParseError::message() const {
  if (const auto* p = std::get_if<UuidParseError>(&kind)) return p->message();
  return NilUuidError{}.message();
}

std::string IdParseError::debug() const {
  if (const auto* p = std::get_if<UuidParseError>(&kind)) return "Parse(" + p->debug() + ")";
  return "Nil(NilUuidError)";
}

std::string_view message(IdDecodeError e) {
  return e == IdDecodeError::TooShort ? "not enough bytes to decode id"
                                      : "nil uuid is not a valid id";
}

std::string_view debug(IdDecodeError e) {
  return e == IdDecodeError::TooShort ? "TooShort" : "NilUuid";
}

}  // namespace trelvon::ids
