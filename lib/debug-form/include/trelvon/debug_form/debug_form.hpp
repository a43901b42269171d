// Debug-form helpers shared by the value, instruction and codec libraries.
//
//   std::string out;
//   debug_form::append_quoted(out, "say \"hi\"\n");   // "say \"hi\"\n" with the escapes
//   if (auto fault = debug_form::check_utf8(bytes)) fault->message();
//
// Every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::debug_form {

// Appends `text` between double quotes; backslash, double quote, tab, carriage return, line
// feed and NUL are escaped as \\ \" \t \r \n \0, other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string quoted(std::string_view text);

// The debug forms of `items` in brackets, separated by ", ": "[r0, r1]", "[]".
template <typename T>
[[nodiscard]] std::string list_debug(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    out += items[k].debug();
  }
  out += ']';
  return out;
}

// Where a byte string stops being UTF-8.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}"
  [[nodiscard]] std::string message() const;
};

// None when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] std::optional<Utf8Fault> check_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace trelvon::debug_form
