// Helpers that build protobuf wire bytes by hand for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::proto::testing {

// Emits seven bits at a time, lowest group first, with the top bit set on each byte but the last.
// For example 300 becomes ac 02, and 0 still yields one byte.
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The field number is widened before the shift so that its high bits are not lost. Field 1 with
// wire type 2 gives 0a.
inline std::string key(std::uint32_t field, std::uint32_t wire_type) {
  return varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

// A length-delimited field (message, string or bytes).
inline std::string ld(std::uint32_t field, std::string_view payload) {
  return key(field, 2) + varint(payload.size()) + std::string(payload);
}

// The value is written as given, without zigzag: for a zigzag field holding 5, pass 10.
inline std::string vi(std::uint32_t field, std::uint64_t value) {
  return key(field, 0) + varint(value);
}

// "0a 02 18 0a" -> bytes
inline std::string unhex(std::string_view text) {
  std::string out;
  // -1 means that no first digit is waiting for its partner.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 80 up give a valid digit index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace trelvon::proto::testing
