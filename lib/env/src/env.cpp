/*
 * Looks up environment variables and turns the reader's error types into text. `lookup` copies a
 * value and marks whether it is UTF-8, which the reader templates test before parsing. The errors
 * nest, and each layer's `message`, `cause` and `debug` delegates to the value error inside it,
 * with `Error` adding the variable's name on top.
 */
#include <trelvon/env/env.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace trelvon::env {
namespace {

// Merges several lambdas into one overload set, so `std::visit` picks the one matching the held
// alternative.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Decodes each sequence to its code point first and judges the number afterwards.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the last byte needed, so it must lie inside the text before the loop
    // reads it.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above the Unicode range and surrogates. For example, c0 af
    // decodes to 0x2f, below the 0x80 a two-byte form must reach.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

namespace detail {
std::optional<Raw> lookup(std::string_view key) {
  // `getenv` needs a terminated string, which a view does not promise.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr) return std::nullopt;
  // Copies the text at once, as a later change to the environment may invalidate the pointer. A
  // variable set to nothing yields empty text, not none.
  Raw raw{value, false};
  raw.valid_utf8 = valid_utf8(raw.text);
  return raw;
}
}  // namespace detail

std::string ValueError::message() const {
  return std::visit(
      overloaded{
          [](const NonUnicode&) { return std::string("value is not a valid unicode"); },
          [](const Parse& p) { return "unable to parse: " + p.error.text; },
      },
      kind);
}

std::optional<std::string> ValueError::cause() const {
  if (const auto* p = std::get_if<Parse>(&kind)) return p->error.text;
  return std::nullopt;
}

std::string ValueError::debug() const {
  if (const auto* p = std::get_if<Parse>(&kind)) {
    return fmt::format("ValueError::Parse({:?})", p->error.text);
  }
  return "ValueError::NonUnicode";
}

std::string MustError::message() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) return v->message();
  return "not set";
}

std::optional<std::string> MustError::cause() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) return v->cause();
  return std::nullopt;
}

std::string MustError::debug() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) return "MustError::Value(" + v->debug() + ")";
  return "MustError::NotSet";
}

std::string OrParseError::message() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) return v->message();
  return "unable to parse the default value while the variable was not set: " +
         std::get<ParseDefault>(kind).error.text;
}

// A rejected default has no separate cause; its parser text appears only within `message`.
std::optional<std::string> OrParseError::cause() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) return v->cause();
  return std::nullopt;
}

std::string OrParseError::debug() const {
  if (const auto* v = std::get_if<ValueError>(&kind)) {
    return "OrParseError::Value(" + v->debug() + ")";
  }
  return fmt::format("OrParseError::ParseDefault({:?})", std::get<ParseDefault>(kind).error.text);
}

std::string Error::message() const {
  std::string reason_text = std::visit([](const auto& r) { return r.message(); }, reason);
  return fmt::format("error reading {} env var: {}", key, reason_text);
}

// Gives one or two entries. A value refused for a bad digit yields "unable to parse: invalid digit
// found in string", then the same text without the prefix.
std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& r) {
        out.push_back(r.message());
        if (auto c = r.cause()) out.push_back(*c);
      },
      reason);
  return out;
}

std::string Error::debug() const {
  std::string reason_debug = std::visit([](const auto& r) { return r.debug(); }, reason);
  return fmt::format("Error {{ key: {:?}, reason: {} }}", key, reason_debug);
}

}  // namespace trelvon::env
