// Hexadecimal text of blobs, for tests and diagnostics: "81 a3 49 6e 74 2a".
//
//   msgpack::to_hex(blob);                 // lower-case pairs separated by one space
//   msgpack::from_hex("81 a3 49 6e 74 2a"); // spaces are ignored
//   msgpack::from_hex_and_text(R"(81 a3 "Int" 2a)");  // the same bytes
#pragma once

#include <trelvon/msgpack/writer.hpp>

#include <span>
#include <string>
#include <string_view>

namespace trelvon::msgpack {

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Pairs of hexadecimal digits in either case; spaces are skipped. Malformed text is a
// programming error in the caller and aborts.
[[nodiscard]] Bytes from_hex(std::string_view hex);
// As `from_hex`, and "quoted text" stands for its own bytes; line breaks are skipped too.
[[nodiscard]] Bytes from_hex_and_text(std::string_view hex);

}  // namespace trelvon::msgpack
