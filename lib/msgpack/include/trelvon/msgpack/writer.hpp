// The MessagePack writer every stored blob is written with.
//
//   std::vector<std::uint8_t> blob;
//   msgpack::Writer w{blob};
//   w.array_header(2); w.uint(3); w.str("x");   // 92 03 a1 78
//
// It appends to a caller-owned growable buffer and always emits the smallest form: unsigned
// forms for non-negative integers, floats always as the 64-bit form (cb), strings, arrays and
// maps with the shortest header that holds their length. It never writes binary data, extension
// values, field names or variant indices, and checks no nesting limit. Writing cannot fail; a
// length above 2^32 - 1 cannot be represented and aborts the process (no blob comes near it).
// Not thread-safe; one writer per buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace trelvon::msgpack {

using Bytes = std::vector<std::uint8_t>;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void nil() { put1(0xc0); }
  void boolean(bool v) { put1(v ? 0xc3 : 0xc2); }

  void uint(std::uint64_t v) {
    if (v < 0x80) {
      put1(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
      put_be(0xcc, static_cast<std::uint8_t>(v));
    } else if (v <= 0xffff) {
      put_be(0xcd, static_cast<std::uint16_t>(v));
    } else if (v <= 0xffffffffu) {
      put_be(0xce, static_cast<std::uint32_t>(v));
    } else {
      put_be(0xcf, v);
    }
  }

  // Non-negative values in the unsigned forms, negative ones in the smallest signed form.
  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    if (v >= -32) {
      put1(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
      put_be(0xd0, static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
    } else if (v >= -32768) {
      put_be(0xd1, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    } else if (v >= -2147483648LL) {
      put_be(0xd2, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    } else {
      put_be(0xd3, static_cast<std::uint64_t>(v));
    }
  }

  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_be(0xcb, bits);
  }

  void str(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      put1(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      put_be(0xd9, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      put_be(0xda, static_cast<std::uint16_t>(n));
    } else {
      put_be(0xdb, checked_u32(n));
    }
    out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                reinterpret_cast<const std::uint8_t*>(s.data()) + n);
  }

  void array_header(std::size_t n) {
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
      put_be(0xdc, static_cast<std::uint16_t>(n));
    } else {
      put_be(0xdd, checked_u32(n));
    }
  }

  void map_header(std::size_t n) {
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
      put_be(0xde, static_cast<std::uint16_t>(n));
    } else {
      put_be(0xdf, checked_u32(n));
    }
  }

  // An enumeration value without data: its name alone.
  void unit_variant(std::string_view name) { str(name); }
  // An enumeration value with data: 81 and the name; the caller writes the payload next.
  void variant_header(std::string_view name) {
    put1(0x81);
    str(name);
  }

  [[nodiscard]] Bytes& buffer() { return out_; }

 private:
  void put1(std::uint8_t b) { out_.push_back(b); }

  template <typename U>
  void put_be(std::uint8_t marker, U v) {
    std::uint8_t buf[1 + sizeof(U)];
    buf[0] = marker;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      buf[sizeof(U) - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    out_.insert(out_.end(), buf, buf + sizeof buf);
  }

  static std::uint32_t checked_u32(std::size_t n);

  Bytes& out_;
};

}  // namespace trelvon::msgpack
