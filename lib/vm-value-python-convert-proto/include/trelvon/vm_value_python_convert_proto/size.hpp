// EncodedSize: the encoded size of the `Value` message `Converter` would build for a value,
// found without building it.
//
//   EncodedSize size{limit};
//   std::uint64_t body = size.value(v);   // == Converter{}.try_convert(v)->ByteSizeLong()
//   std::uint64_t field = size.field(v);  // as a field of an enclosing message (tag 1-15)
//   if (size.over(field)) ...             // more than `limit`
//
// Each answer is exact while it is at most the cap; past the cap it is `cap + 1` (`over`), and
// the walk stops as soon as the sum passes the cap. Sums saturate at UINT64_MAX, so a cap of
// UINT64_MAX gives the exact size, or UINT64_MAX for a size that does not fit.
// A payload held by more than one value (a list appended to itself, one dict passed twice) is
// measured once per `EncodedSize` object: the cost follows the distinct payloads and the
// entries they hold, not the expanded size (`v = [v, v]` 60 times is 60 payloads). Answers of
// one object may be summed: a payload met in an earlier call is not walked again.
// A pending promise counts as the smallest Value (the converter refuses it; callers check for
// one first).
//
// One thread at a time (the memo is the object's own); values sharing payloads with others in
// use by other threads may be measured (a shared payload is only read).
#pragma once

#include <trelvon/vm_value/value.hpp>

#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace trelvon::vm_value_python_convert_proto {

// Bytes of `n` as a protobuf varint (1 to 10).
[[nodiscard]] constexpr std::uint64_t varint_bytes(std::uint64_t n) {
  std::uint64_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// `a + b`, saturating.
[[nodiscard]] constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Bytes of a length-delimited field numbered 1 to 15 whose body is `body` bytes (saturating).
[[nodiscard]] constexpr std::uint64_t delimited_field_bytes(std::uint64_t body) {
  return add_bytes(body, 1 + varint_bytes(body));
}

class EncodedSize {
 public:
  explicit EncodedSize(std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) : cap_(cap) {}

  // The `Value` message of `value`.
  [[nodiscard]] std::uint64_t value(const vm_value::ReadyValue& value);
  // The same message as a length-delimited field numbered 1 to 15 of an enclosing message.
  [[nodiscard]] std::uint64_t field(const vm_value::ReadyValue& value) {
    return capped(delimited_field_bytes(this->value(value)));
  }
  // `n` as this object answers it: itself up to the cap, `cap + 1` past it.
  [[nodiscard]] std::uint64_t capped(std::uint64_t n) const { return over(n) ? over_cap() : n; }
  [[nodiscard]] bool over(std::uint64_t n) const { return n > cap_; }
  [[nodiscard]] std::uint64_t cap() const { return cap_; }

 private:
  [[nodiscard]] std::uint64_t over_cap() const {
    return cap_ == std::numeric_limits<std::uint64_t>::max() ? cap_ : cap_ + 1;
  }
  [[nodiscard]] std::uint64_t body(const vm_value::ReadyValue& value);
  [[nodiscard]] std::uint64_t element(const vm_value::PromiseValue& element);

  std::uint64_t cap_;
  // Body sizes of the shared payloads met so far (each at most the cap).
  std::unordered_map<const void*, std::uint64_t> measured_;
};

}  // namespace trelvon::vm_value_python_convert_proto
