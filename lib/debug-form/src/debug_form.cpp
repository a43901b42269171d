/*
 * Writes text as a double-quoted literal with escapes, and examines byte strings for UTF-8 faults.
 * The quoting side works byte by byte and does not validate: `quoted` sizes a fresh string and
 * hands it to `append_quoted`. The checking side stops at the first fault and reports its offset
 * and length, and `lossy_utf8` calls the check again on whatever follows each fault until the
 * input is used up.
 */
#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

namespace trelvon::debug_form {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F) are not printable either.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          // The second byte is already written as part of the escape, so it must be skipped. For
          // c2 85 the code point is (0x02 << 6) | 0x05 = 0x85, equal to the second byte itself,
          // which is why that byte is printed directly.
          ++i;
        } else {
          // Bytes of other multi-byte characters pass through unchanged, as do malformed ones.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string Utf8Fault::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {
bool is_cont(unsigned char b) {
  return (b & 0xc0) == 0x80;
}
}  // namespace

std::optional<Utf8Fault> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, s + i, 8);
      // The mask picks the top bit of each byte. On a hit `i` stays put, and the code below steps
      // singly up to the non-ASCII byte.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // No length means the input ended inside a sequence that was good so far; a number counts the
    // bytes to discard before decoding can resume.
    const auto fail = [&](std::optional<std::size_t> len) { return Utf8Fault{i, len}; };
    if (b >= 0xc2 && b <= 0xdf) {
      if (i + 1 >= n) return fail(std::nullopt);
      if (!is_cont(s[i + 1])) return fail(1);
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (i + 1 >= n) return fail(std::nullopt);
      const unsigned char c = s[i + 1];
      // The narrower second-byte ranges shut out overlong forms after e0 and surrogates after ed.
      const bool ok = (b == 0xe0)   ? (c >= 0xa0 && c <= 0xbf)
                      : (b == 0xed) ? (c >= 0x80 && c <= 0x9f)
                                    : is_cont(c);
      if (!ok) return fail(1);
      if (i + 2 >= n) return fail(std::nullopt);
      if (!is_cont(s[i + 2])) return fail(2);
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (i + 1 >= n) return fail(std::nullopt);
      const unsigned char c = s[i + 1];
      // After f0 a second byte below 90 would be overlong; after f4 one above 8f would exceed
      // U+10FFFF.
      const bool ok = (b == 0xf0)   ? (c >= 0x90 && c <= 0xbf)
                      : (b == 0xf4) ? (c >= 0x80 && c <= 0x8f)
                                    : is_cont(c);
      if (!ok) return fail(1);
      if (i + 2 >= n) return fail(std::nullopt);
      if (!is_cont(s[i + 2])) return fail(2);
      if (i + 3 >= n) return fail(std::nullopt);
      if (!is_cont(s[i + 3])) return fail(3);
      i += 4;
    } else {
      return fail(1);
    }
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto fault = check_utf8(bytes);
    if (!fault) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, fault->valid_up_to);
    out += "\xef\xbf\xbd";
    // An incomplete tail is dropped whole for one mark. For e2 82 'x' the length is 2, so 'x'
    // survives.
    const std::size_t skip =
        fault->error_len ? *fault->error_len : bytes.size() - fault->valid_up_to;
    bytes.remove_prefix(fault->valid_up_to + skip);
  }
  return out;
}

}  // namespace trelvon::debug_form
