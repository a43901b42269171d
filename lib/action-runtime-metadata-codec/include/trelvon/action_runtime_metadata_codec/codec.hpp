// Fixed-width byte codec of correlation metadata (the bytes that travel with an action call and
// come back with its result).
//
//   std::vector<std::uint8_t> out;
//   instance_id.encode(out);                  // Encode: appends, cannot fail
//   ByteCursor cursor{out};
//   auto back = InstanceId::decode(cursor);   // Decode: takes from the front or fails
//
// Numbers are big-endian. A decoder that finds too few bytes fails with its own error and leaves
// the cursor where it was; bytes after a decoded value are left for the next decoder.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace trelvon::action_runtime_metadata_codec {

// A read position over borrowed bytes.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  [[nodiscard]] std::size_t remaining() const { return rest_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return rest_; }
  // The next `n` bytes, consumed; requires remaining() >= n.
  [[nodiscard]] std::span<const std::uint8_t> take(std::size_t n) {
    auto head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }
  // A big-endian unsigned 64-bit number; requires remaining() >= 8.
  [[nodiscard]] std::uint64_t take_u64_be() {
    std::uint64_t v = 0;
    for (std::uint8_t b : take(8)) v = (v << 8) | b;
    return v;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

inline void put_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <typename T>
concept Encode = requires(const T& v, std::vector<std::uint8_t>& out) {
  { v.encode(out) } -> std::same_as<void>;
};

template <typename T>
concept Decode = requires(ByteCursor& cursor) {
  {T::decode(cursor)};
};

}  // namespace trelvon::action_runtime_metadata_codec
