/*
 * Converts the parts of a cursor to text and back, with signed decimal as the base form: the
 * microsecond functions go through the integer ones, and decoding adds a range check. Failed
 * decoding yields an empty optional with no reason. The error type separately renders the text it
 * holds, quoted and escaped.
 */
#include <trelvon/cursor_core/cursor.hpp>
#include <trelvon/debug_form/debug_form.hpp>

#include <charconv>

namespace trelvon::cursor_core {

std::string ParseCursorError::message() const {
  return "not a cursor: " + debug_form::quoted(text);
}

std::string ParseCursorError::debug() const {
  return "ParseCursorError { text: " + debug_form::quoted(text) + " }";
}

std::string encode_i64(std::int64_t value) {
  return std::to_string(value);
}

std::optional<std::int64_t> decode_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate towards the negative side, whose range is one larger.
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At -922337203685477580, digit
    // 8 passes and gives INT64_MIN; digit 9 makes the bound -922337203685477579, so it is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::string encode_micros(timestamp::UtcMicros at) {
  return encode_i64(at.micros);
}

std::optional<timestamp::UtcMicros> decode_micros(std::string_view text) {
  auto micros = decode_i64(text);
  if (!micros) return std::nullopt;
  // Floor division: the remainder is never negative.
  std::int64_t seconds = *micros / 1'000'000;
  std::int64_t rest = *micros % 1'000'000;
  // For -1, seconds 0 and rest -1 become -1 and 999999.
  if (rest < 0) {
    seconds -= 1;
    rest += 1'000'000;
  }
  const timestamp::UtcInstant instant{seconds, static_cast<std::uint32_t>(rest) * 1000u};
  if (!timestamp::check_range(instant)) return std::nullopt;
  return timestamp::UtcMicros{*micros};
}

}  // namespace trelvon::cursor_core
