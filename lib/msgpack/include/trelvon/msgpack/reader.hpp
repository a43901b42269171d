// The MessagePack byte reader under every stored-form reader.
//
//   msgpack::Reader r{blob};                 // depth budget 1024
//   auto head = r.read_head();               // one item's first byte and immediate data
//   if (!head) return tl::unexpected(head.error());
//
// It reads one contiguous byte range in place: a cursor, a look-ahead slot for one first byte
// that was read but not consumed (the optional and enumeration readers peek and leave it), and
// a nesting budget. Strings and binary items are handed out as views into the input; decoded
// values copy them. Every length read from the input is checked against the bytes that remain
// before anything is reserved or copied. Not thread-safe; one reader per decode.
#pragma once

#include <trelvon/msgpack/error.hpp>
#include <trelvon/msgpack/shared_parts.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace trelvon::msgpack {

template <typename T>
using Result = tl::expected<T, DecodeError>;

// Readers recurse once per nesting level, and the nesting budget bounds the recursion: reading
// the most deeply nested blob the budget admits (1023 levels of workflow lists) takes about
// 1.4 MiB of stack in an optimised build. A thread that decodes stored blobs needs at least
// this much stack (sanitizer builds need about four times as much).
inline constexpr std::size_t min_decode_stack_bytes = std::size_t{2} << 20;

// The kind of an item, by its first byte.
enum class ItemKind : std::uint8_t {
  nil,
  boolean,
  uint,  // positive fixint, cc to cf
  sint,  // negative fixint, d0 to d3 (whatever the value's sign)
  f32,
  f64,
  str,
  bin,
  array,
  map,
  ext,
  reserved,  // c1
};

[[nodiscard]] constexpr ItemKind item_kind(std::uint8_t m) {
  if (m <= 0x7f) return ItemKind::uint;
  if (m <= 0x8f) return ItemKind::map;
  if (m <= 0x9f) return ItemKind::array;
  if (m <= 0xbf) return ItemKind::str;
  if (m >= 0xe0) return ItemKind::sint;
  switch (m) {
    case 0xc0:
      return ItemKind::nil;
    case 0xc1:
      return ItemKind::reserved;
    case 0xc2:
    case 0xc3:
      return ItemKind::boolean;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return ItemKind::bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
      return ItemKind::ext;
    case 0xca:
      return ItemKind::f32;
    case 0xcb:
      return ItemKind::f64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return ItemKind::uint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return ItemKind::sint;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return ItemKind::ext;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return ItemKind::str;
    case 0xdc:
    case 0xdd:
      return ItemKind::array;
    default:
      return ItemKind::map;  // de, df
  }
}

// One item's first byte with its immediate data: the number, the length of an array or map,
// the bytes of a string, binary item or extension value (the latter without its type byte).
struct Head {
  std::uint8_t marker = 0;
  ItemKind kind = ItemKind::nil;
  bool boolean = false;
  std::uint64_t u = 0;       // uint
  std::int64_t i = 0;        // sint
  double f = 0;              // f32 (widened), f64
  std::uint32_t len = 0;     // array, map
  std::int8_t ext_type = 0;  // ext
  std::string_view bytes;    // str, bin, ext

  // What was found, as the invalid-type error prints it (strings need valid UTF-8; a string
  // that is not is described as binary data, which callers turn into the UTF-8 error first).
  [[nodiscard]] std::string describe() const;
};

class Reader {
 public:
  static constexpr std::uint32_t default_depth = 1024;

  explicit Reader(std::span<const std::uint8_t> input, std::uint32_t depth = default_depth)
      : pos_(input.data()), end_(input.data() + input.size()), depth_(depth) {}

  // Bytes not yet consumed (the look-ahead byte, if any, counts as consumed).
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // The next first byte, left in the look-ahead slot.
  [[nodiscard]] Result<std::uint8_t> peek_marker() {
    if (!has_peek_) {
      if (pos_ == end_) return tl::unexpected(DecodeError::eof_marker());
      peek_ = *pos_++;
      has_peek_ = true;
    }
    return peek_;
  }

  // The next first byte, consumed (from the look-ahead slot when it holds one).
  [[nodiscard]] Result<std::uint8_t> take_marker() {
    if (has_peek_) {
      has_peek_ = false;
      return peek_;
    }
    if (pos_ == end_) return tl::unexpected(DecodeError::eof_marker());
    return *pos_++;
  }

  // A big-endian number of the item's data.
  template <typename U>
  [[nodiscard]] Result<U> read_be() {
    if (remaining() < sizeof(U)) return tl::unexpected(DecodeError::eof_data());
    U v = 0;
    for (std::size_t k = 0; k < sizeof(U); ++k) v = static_cast<U>((v << 8) | pos_[k]);
    pos_ += sizeof(U);
    return v;
  }

  // `n` payload bytes of a string or binary item, as a view into the input.
  [[nodiscard]] Result<std::string_view> read_payload(std::size_t n) {
    if (remaining() < n) return tl::unexpected(DecodeError::eof_payload());
    std::string_view v{reinterpret_cast<const char*>(pos_), n};
    pos_ += n;
    return v;
  }

  // Takes one first byte and reads the item's immediate data (rule of the "any" reader).
  [[nodiscard]] Result<Head> read_head();
  // Reads the immediate data of an item whose first byte was already taken.
  [[nodiscard]] Result<Head> head_after(std::uint8_t marker);

  // For an array, a map or an extension value: takes one level of the nesting budget, or
  // fails with the nesting-limit error when only one is left.
  [[nodiscard]] Result<void> enter() {
    if (depth_ <= 1) return tl::unexpected(DecodeError::depth_limit());
    --depth_;
    return {};
  }
  void leave() { ++depth_; }

  // The table of shared parts this blob's codec keeps, or null (shared_parts.hpp).
  [[nodiscard]] SharedParts* shared_parts() const { return shared_parts_; }
  void set_shared_parts(SharedParts* parts) { shared_parts_ = parts; }

  // Reads one whole value of any kind and discards it (the value of an unknown map key).
  [[nodiscard]] Result<void> skip_value();
  // Skips the contents of an array or map whose head was read and whose level was taken.
  [[nodiscard]] Result<void> skip_contents(const Head& head);

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::uint32_t depth_;
  std::uint8_t peek_ = 0;
  bool has_peek_ = false;
  SharedParts* shared_parts_ = nullptr;
};

}  // namespace trelvon::msgpack
