// Byte strings for tests: hexadecimal pairs and "quoted text" separated by spaces.
//   blob(R"(81 a5 "Ready" a4 "None")")
#pragma once

#include <trelvon/msgpack/writer.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trelvon::vm_codec_msgpack::testing {

// Scans the spec left to right, k being the next unread character; an empty spec gives no bytes.
inline msgpack::Bytes blob(std::string_view spec) {
  msgpack::Bytes out;
  std::size_t k = 0;
  while (k < spec.size()) {
    const char c = spec[k];
    if (c == ' ' || c == '\n') {
      ++k;
    } else if (c == '"') {
      // Quoted text has no escapes, so it ends at the next quote. Its length byte is not added:
      // write a5 before "Ready".
      const auto end = spec.find('"', k + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.insert(out.end(), spec.begin() + static_cast<std::ptrdiff_t>(k + 1),
                 spec.begin() + static_cast<std::ptrdiff_t>(end));
      k = end + 1;
    } else {
      // The pair 81 becomes the byte 0x81; std::stoul throws std::invalid_argument if no digit can
      // be read.
      out.push_back(
          static_cast<std::uint8_t>(std::stoul(std::string(spec.substr(k, 2)), nullptr, 16)));
      k += 2;
    }
  }
  return out;
}

inline std::string hex(const msgpack::Bytes& bytes) {
  std::string out;
  for (auto b : bytes) {
    // Separates bytes without a leading space: 0x81, 0x05 gives 81 05.
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

}  // namespace trelvon::vm_codec_msgpack::testing
