// Environment variable reader.
//
//   auto ttl = env::or_parse<env::DurationMsAtMost<env::day_ms>>("TRELVON_LOCK_TTL_MS", "15000");
//   if (!ttl) return fail(ttl.error().message());  // "error reading TRELVON_LOCK_TTL_MS env var:
//   ..."
//
// A value kind is a type with `using value_type = T;` and a static
// `tl::expected<T, ParseError> parse(std::string_view)`. The reader looks the variable up
// once per call, caches nothing and never logs. Values are parsed exactly as found (no
// trimming); a present variable is never replaced by the default, even when empty.
// Thread safety: reading the environment while another thread changes it is undefined
// (as for getenv); the programs read their settings once at start.
#pragma once

#include <trelvon/env/kinds.hpp>

#include <tl/expected.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace trelvon::env {

template <typename K>
concept ValueKind = requires(std::string_view text) {
  typename K::value_type;
  { K::parse(text) } -> std::same_as<tl::expected<typename K::value_type, ParseError>>;
};

// Why a present value was refused.
struct ValueError {
  struct NonUnicode {};
  struct Parse {
    ParseError error;
  };
  std::variant<NonUnicode, Parse> kind;

  std::string message() const;  // "value is not a valid unicode" | "unable to parse: {}"
  std::optional<std::string> cause() const;  // the parse error's text, if any
  std::string debug() const;
};

struct MustError {
  struct NotSet {};
  std::variant<NotSet, ValueError> kind;

  std::string message() const;  // "not set" | the value error's text
  std::optional<std::string> cause() const;
  std::string debug() const;
};

struct OrParseError {
  struct ParseDefault {
    ParseError error;
  };
  std::variant<ValueError, ParseDefault> kind;

  // the value error's text | "unable to parse the default value while the variable was not set: {}"
  std::string message() const;
  std::optional<std::string> cause() const;
  std::string debug() const;
};

struct Error {
  std::string_view key;  // static text: the variable's name
  std::variant<MustError, ValueError, OrParseError> reason;

  // "error reading {key} env var: {reason}"
  std::string message() const;
  // The reason's text, then (for a rejected value) the parser's text alone.
  std::vector<std::string> causes() const;
  // `Error { key: "K", reason: MustError::NotSet }`
  std::string debug() const;
};

namespace detail {
// The raw lookup: none when absent; a value with `valid_utf8` false when not UTF-8.
struct Raw {
  std::string text;
  bool valid_utf8;
};
std::optional<Raw> lookup(std::string_view key);
}  // namespace detail

template <ValueKind K>
[[nodiscard]] tl::expected<typename K::value_type, Error> must(std::string_view key) {
  auto raw = detail::lookup(key);
  if (!raw) return tl::unexpected(Error{key, MustError{MustError::NotSet{}}});
  if (!raw->valid_utf8) {
    return tl::unexpected(Error{key, MustError{ValueError{ValueError::NonUnicode{}}}});
  }
  auto parsed = K::parse(raw->text);
  if (!parsed) {
    return tl::unexpected(
        Error{key, MustError{ValueError{ValueError::Parse{std::move(parsed.error())}}}});
  }
  return std::move(*parsed);
}

template <ValueKind K>
[[nodiscard]] tl::expected<std::optional<typename K::value_type>, Error> maybe(
    std::string_view key) {
  auto raw = detail::lookup(key);
  if (!raw) return std::optional<typename K::value_type>{};
  if (!raw->valid_utf8) return tl::unexpected(Error{key, ValueError{ValueError::NonUnicode{}}});
  auto parsed = K::parse(raw->text);
  if (!parsed) {
    return tl::unexpected(Error{key, ValueError{ValueError::Parse{std::move(parsed.error())}}});
  }
  return std::optional<typename K::value_type>{std::move(*parsed)};
}

// As `or_parse`, with the value's text read by `parse` (a value kind's `parse`, or one whose
// bounds depend on settings read before): `tl::expected<T, ParseError>(std::string_view)`.
template <typename Parse>
[[nodiscard]] auto or_parse_with(std::string_view key, std::string_view default_text, Parse&& parse)
    -> tl::expected<typename std::invoke_result_t<Parse&, std::string_view>::value_type, Error> {
  auto raw = detail::lookup(key);
  if (!raw) {
    auto parsed = parse(default_text);
    if (!parsed) {
      return tl::unexpected(
          Error{key, OrParseError{OrParseError::ParseDefault{std::move(parsed.error())}}});
    }
    return std::move(*parsed);
  }
  if (!raw->valid_utf8) {
    return tl::unexpected(Error{key, OrParseError{ValueError{ValueError::NonUnicode{}}}});
  }
  auto parsed = parse(std::string_view(raw->text));
  if (!parsed) {
    return tl::unexpected(
        Error{key, OrParseError{ValueError{ValueError::Parse{std::move(parsed.error())}}}});
  }
  return std::move(*parsed);
}

template <ValueKind K>
[[nodiscard]] tl::expected<typename K::value_type, Error> or_parse(std::string_view key,
                                                                   std::string_view default_text) {
  return or_parse_with(key, default_text, [](std::string_view text) { return K::parse(text); });
}

template <ValueKind K, typename F>
requires std::convertible_to < std::invoke_result_t<F>,
typename K::value_type >
    [[nodiscard]] tl::expected<typename K::value_type, Error> or_else(std::string_view key,
                                                                      F&& make_default) {
  auto raw = detail::lookup(key);
  if (!raw) return typename K::value_type(make_default());
  if (!raw->valid_utf8) return tl::unexpected(Error{key, ValueError{ValueError::NonUnicode{}}});
  auto parsed = K::parse(raw->text);
  if (!parsed) {
    return tl::unexpected(Error{key, ValueError{ValueError::Parse{std::move(parsed.error())}}});
  }
  return std::move(*parsed);
}

}  // namespace trelvon::env
