/*
 * Parses setting texts into counts, durations, socket addresses, booleans and secrets, returning a
 * `ParseError` for refused text. The numeric kinds share one digit parser; bounded ones add range
 * checks whose messages quote the text as it was written, and durations are then converted to
 * nanoseconds with clamping. Nothing is trimmed, except by the permissive boolean.
 */
#include <trelvon/env/kinds.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <algorithm>
#include <limits>
#include <optional>

namespace trelvon::env {
namespace {

// Yields 1 up to the largest `T`. Leading zeros are harmless, and zero is refused only after the
// digits are read, so "000" gets the zero error rather than a digit error.
template <typename T>
tl::expected<T, ParseError> parse_positive(std::string_view text) {
  if (text.empty()) return tl::unexpected(ParseError{"cannot parse integer from empty string"});
  std::string_view digits = text;
  // Drops a single sign: "+5" is 5, while "+" and "++5" are invalid digits.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(ParseError{"invalid digit found in string"});
  }
  // Not a number, whatever its length: every character is looked at before the value's size.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::unexpected(ParseError{"invalid digit found in string"});
  }
  T value = 0;
  for (char c : digits) {
    T digit = static_cast<T>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. For 64
    // bits, after 1844674407370955161 a final 5 is accepted, as (max - 5) / 10 equals that value,
    // and a final 6 is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      // `parse_at_most` and `ServerDurationMs::parse` recognise overflow by comparing this exact
      // text; change it in all three places together.
      return tl::unexpected(ParseError{"number too large to fit in target type"});
    }
    value = value * 10 + digit;
  }
  if (value == 0) return tl::unexpected(ParseError{"number would be zero for non-zero type"});
  return value;
}

// Divides rather than multiplies to find out whether the product fits. With 1,000,000 ns per unit,
// 9,223,372,036,854 is the last count converted exactly; the next one gives `max_duration`.
// `ns_per_unit` must not be zero.
Duration saturating(std::uint64_t count, std::uint64_t ns_per_unit) {
  constexpr auto max = static_cast<std::uint64_t>(max_duration.count());
  if (count > max / ns_per_unit) return max_duration;
  return Duration(static_cast<std::int64_t>(count * ns_per_unit));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum below 100,000, so it cannot overflow. Port 0 and leading
  // zeros are accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A positive decimal of at most `max`: the parse errors, or "{text}{unit} is more than the largest
// it takes, {max}{unit}" for any larger value, however many digits it has.
tl::expected<std::uint64_t, ParseError> parse_at_most(std::string_view text, std::uint64_t max,
                                                      std::string_view unit) {
  auto value = parse_positive<std::uint64_t>(text);
  // Too large means either parsed and above `max`, or too long for 64 bits; both get the same
  // message. Other parse errors are returned unchanged.
  const bool too_large =
      value ? *value > max : value.error().text == "number too large to fit in target type";
  if (too_large) {
    return tl::unexpected(ParseError{
        fmt::format("{}{} is more than the largest it takes, {}{}", text, unit, max, unit)});
  }
  return value;
}

}  // namespace

tl::expected<std::uint32_t, ParseError> PositiveU32::parse(std::string_view text) {
  // The bound is checked in 64 bits, so the narrowing cast loses nothing: 4294967296 is refused
  // before it.
  return parse_at_most(text, std::numeric_limits<std::uint32_t>::max(), "")
      .map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

tl::expected<std::uint64_t, ParseError> PositiveU64::parse(std::string_view text) {
  // No parsed value can exceed this `max`; the range message arises only from overflow.
  return parse_at_most(text, std::numeric_limits<std::uint64_t>::max(), "");
}

tl::expected<std::uint64_t, ParseError> parse_count_at_most(std::string_view text,
                                                            std::uint64_t max) {
  return parse_at_most(text, max, "");
}

tl::expected<std::uint64_t, ParseError> parse_count_within(std::string_view text, std::uint64_t min,
                                                           std::uint64_t max) {
  auto count = parse_at_most(text, max, "");
  // Reached with a value only when the upper bound held. Zero has already failed as a parse error,
  // so it does not get this message.
  if (count && *count < min) {
    return tl::unexpected(
        ParseError{fmt::format("{} is less than the smallest it takes, {}", text, min)});
  }
  return count;
}

tl::expected<Duration, ParseError> parse_ms_within(std::string_view text, std::uint64_t min_ms,
                                                   std::uint64_t max_ms) {
  auto ms = parse_at_most(text, max_ms, " ms");
  // With a minimum of 1000, "999" is refused here, but "0" keeps the parser's zero error.
  if (ms && *ms < min_ms) {
    return tl::unexpected(
        ParseError{fmt::format("{} ms is less than the smallest it takes, {} ms", text, min_ms)});
  }
  return ms.map([](std::uint64_t v) { return saturating(v, 1'000'000); });
}

tl::expected<Duration, ParseError> parse_ns_at_most(std::string_view text, std::uint64_t max_ns) {
  return parse_at_most(text, max_ns, " ns").map([](std::uint64_t v) { return saturating(v, 1); });
}

tl::expected<Duration, ParseError> DurationMs::parse(std::string_view text) {
  // Has no upper limit of its own: 10,000,000,000,000 ms clamps to `max_duration`, while a count
  // beyond 64 bits is an error.
  return parse_positive<std::uint64_t>(text).map(
      [](std::uint64_t ms) { return saturating(ms, 1'000'000); });
}

tl::expected<Duration, ParseError> ServerDurationMs::parse(std::string_view text) {
  auto ms = parse_positive<std::uint64_t>(text);
  // Replaces an overflow with the first value past the limit, 2147483648, so that it takes the
  // too-large branch below. The message still shows the user's own digits.
  if (!ms && ms.error().text == "number too large to fit in target type") ms = max_ms + 1;
  if (!ms) return tl::unexpected(std::move(ms.error()));
  if (*ms > max_ms) {
    return tl::unexpected(ParseError{
        fmt::format("{} ms is more than the largest the server takes, {} ms", text, max_ms)});
  }
  if (*ms < min_ms) {
    return tl::unexpected(
        ParseError{fmt::format("{} ms is less than the smallest it takes, {} ms", text, min_ms)});
  }
  return saturating(*ms, 1'000'000);
}

tl::expected<Duration, ParseError> DurationNs::parse(std::string_view text) {
  return parse_positive<std::uint64_t>(text).map(
      [](std::uint64_t ns) { return saturating(ns, 1); });
}

std::string SocketAddr::to_string() const {
  // An IPv6 address contains colons itself, so the brackets keep the port distinguishable and let
  // `SocketAddrKind::parse` read the result back.
  return family == Family::v4 ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
}

tl::expected<SocketAddr, ParseError> SocketAddrKind::parse(std::string_view text) {
  const ParseError bad{"invalid socket address syntax"};
  // The last colon separates the port, because IPv6 hosts contain others. "[::1]:24118" splits
  // into "[::1]" and 24118; an unbracketed "::1" leaves ":" as host and fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(bad);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return tl::unexpected(bad);
  std::string_view host = text.substr(0, colon);
  SocketAddr addr{};
  addr.port = *port;
  // Large enough for an IPv6 address. The binary form is discarded: the address text is stored as
  // written, so two spellings of one address compare unequal.
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string ip(host.substr(1, host.size() - 2));
    // Refuses a zone suffix, as in "fe80::1%eth0", without relying on how `inet_pton` treats it.
    if (ip.find('%') != std::string::npos || inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
      return tl::unexpected(bad);
    }
    addr.family = SocketAddr::Family::v6;
    addr.ip = std::move(ip);
    return addr;
  }
  std::string ip(host);
  // inet_pton takes only the strict dotted-decimal form (four parts, no leading zeros).
  if (inet_pton(AF_INET, ip.c_str(), buf) != 1) return tl::unexpected(bad);
  addr.family = SocketAddr::Family::v4;
  addr.ip = std::move(ip);
  return addr;
}

tl::expected<bool, ParseError> Bool::parse(std::string_view text) {
  // The match is exact, so "TRUE" and "true " are both errors.
  if (text == "true") return true;
  if (text == "false") return false;
  return tl::unexpected(ParseError{"provided string was not `true` or `false`"});
}

tl::expected<bool, ParseError> PermissiveBool::parse(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // " No\n" becomes "no" and is false; whitespace alone becomes empty and is false; "off" is true.
  return !(lowered.empty() || lowered == "false" || lowered == "no" || lowered == "0");
}

tl::expected<secret_string::SecretString, ParseError> Secret::parse(std::string_view text) {
  return secret_string::SecretString::from_str(text);
}

tl::expected<secret_string::SecretString, ParseError> NonEmptySecret::parse(std::string_view text) {
  // Only zero length is refused; a single space passes and is kept.
  if (text.empty()) return tl::unexpected(ParseError{"empty string"});
  return secret_string::SecretString::from_str(text);
}

}  // namespace trelvon::env
