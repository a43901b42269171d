// The MessagePack writer every stored blob is written with.
//
//   std::vector<std::uint8_t> blob;
//   msgpack::Writer w{blob};
//   w.array_header(2); w.uint(3); w.str("x");   // 92 03 a1 78
//   if (w.error()) { /* refused: the blob must not be stored */ }
//
// It appends to a caller-owned growable buffer and always emits the smallest form: unsigned
// forms for non-negative integers, floats always as the 64-bit form (cb), strings, arrays and
// maps with the shortest header that holds their length. It never writes binary data, field names
// or variant indices, and extension values only as the references of shared_parts.hpp.
//
// The writer refuses what no reader could take back, so that a blob it produced without error is
// always readable: it counts open arrays and maps exactly as the reader's nesting budget does
// (every array and map takes a level, the one-entry map of `variant_header` takes none; with the
// default budget of 1024 at most 1023 can be open at once), and a string, array or map longer
// than 2^32 - 1 cannot be represented. The first refusal is kept in `error()`; every later call
// is ignored, and the bytes appended so far are not a valid blob (the caller discards them).
// To know when a container closes, the writer counts the items written into it, so every item
// must be written through the writer's own calls. Not thread-safe; one writer per buffer.
#pragma once

#include <trelvon/msgpack/shared_parts.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::msgpack {

using Bytes = std::vector<std::uint8_t>;

// Why the writer refused a value.
class EncodeError {
 public:
  enum class Kind : std::uint8_t {
    depth_limit,   // "depth limit exceeded"
    length_limit,  // "length {} is above the format's limit of 4294967295"
  };

  [[nodiscard]] static EncodeError depth_limit() { return EncodeError{Kind::depth_limit, 0}; }
  [[nodiscard]] static EncodeError length_limit(std::uint64_t length) {
    return EncodeError{Kind::length_limit, length};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  // DepthLimit or LengthLimit(5000000000).
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const EncodeError&, const EncodeError&) = default;

 private:
  EncodeError(Kind kind, std::uint64_t length) : kind_(kind), length_(length) {}
  Kind kind_;
  std::uint64_t length_;
};

class Writer {
 public:
  // The nesting budget of the readers (`Reader::default_depth`).
  static constexpr std::uint32_t default_depth = 1024;

  explicit Writer(Bytes& out, std::uint32_t depth = default_depth) : out_(out), depth_(depth) {}

  // The first refusal, if any.
  [[nodiscard]] const std::optional<EncodeError>& error() const { return error_; }

  void nil() {
    if (error_) return;
    put1(0xc0);
    done_item();
  }
  void boolean(bool v) {
    if (error_) return;
    put1(v ? 0xc3 : 0xc2);
    done_item();
  }

  void uint(std::uint64_t v) {
    if (error_) return;
    put_uint(v);
    done_item();
  }

  // Non-negative values in the unsigned forms, negative ones in the smallest signed form.
  void sint(std::int64_t v) {
    if (error_) return;
    put_sint(v);
    done_item();
  }

  void f64(double v) {
    if (error_) return;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_be(0xcb, bits);
    done_item();
  }

  void str(std::string_view s) {
    if (error_) return;
    if (!put_str(s)) return;
    done_item();
  }

  // Opens an array of `n` items (the next `n` items written are its elements).
  void array_header(std::size_t n) {
    if (error_ || !open_level(n, n)) return;
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
      put_be(0xdc, static_cast<std::uint16_t>(n));
    } else {
      put_be(0xdd, static_cast<std::uint32_t>(n));
    }
    if (n == 0) done_item();
  }

  // Opens a map of `n` entries (the next 2n items written are its keys and values).
  void map_header(std::size_t n) {
    if (error_ || !open_level(n, std::uint64_t{2} * n)) return;
    if (n < 16) {
      put1(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
      put_be(0xde, static_cast<std::uint16_t>(n));
    } else {
      put_be(0xdf, static_cast<std::uint32_t>(n));
    }
    if (n == 0) done_item();
  }

  // An enumeration value without data: its name alone.
  void unit_variant(std::string_view name) { str(name); }
  // An enumeration value with data: 81 and the name; the caller writes the payload next (one
  // item). The one-entry map takes no nesting level.
  void variant_header(std::string_view name) {
    if (error_) return;
    put1(0x81);
    if (!put_str(name)) return;
    open_.push_back(Open{1, false});
  }

  // A reference to the shared part `index` (shared_parts.hpp): fixext 4 of its type.
  void shared_part_reference(std::uint32_t index) {
    if (error_) return;
    put1(0xd6);
    put1(static_cast<std::uint8_t>(shared_part_ext_type));
    for (int shift = 24; shift >= 0; shift -= 8) put1(static_cast<std::uint8_t>(index >> shift));
    done_item();
  }

  // The table of shared parts this blob's codec keeps, or null (shared_parts.hpp).
  [[nodiscard]] SharedParts* shared_parts() const { return shared_parts_; }
  void set_shared_parts(SharedParts* parts) { shared_parts_ = parts; }

  [[nodiscard]] Bytes& buffer() { return out_; }

 private:
  struct Open {
    std::uint64_t left;  // items still to come
    bool level;          // takes a nesting level (arrays and maps, not variant maps)
  };

  void fail(EncodeError e) {
    if (!error_) error_.emplace(e);
  }

  // Checks a container's length and the nesting budget, and records the container as open.
  bool open_level(std::size_t n, std::uint64_t items) {
    if (n > 0xffffffffu) {
      fail(EncodeError::length_limit(n));
      return false;
    }
    if (levels_ + 1 >= depth_) {
      fail(EncodeError::depth_limit());
      return false;
    }
    if (items != 0) {
      open_.push_back(Open{items, true});
      ++levels_;
    }
    return true;
  }

  // One complete item was written: closes every container it completes.
  void done_item() {
    while (!open_.empty()) {
      Open& top = open_.back();
      if (--top.left != 0) return;
      if (top.level) --levels_;
      open_.pop_back();
    }
  }

  void put_uint(std::uint64_t v) {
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

  void put_sint(std::int64_t v) {
    if (v >= 0) return put_uint(static_cast<std::uint64_t>(v));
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

  bool put_str(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      put1(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      put_be(0xd9, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      put_be(0xda, static_cast<std::uint16_t>(n));
    } else {
      if (n > 0xffffffffu) {
        fail(EncodeError::length_limit(n));
        return false;
      }
      put_be(0xdb, static_cast<std::uint32_t>(n));
    }
    out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                reinterpret_cast<const std::uint8_t*>(s.data()) + n);
    return true;
  }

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

  Bytes& out_;
  std::uint32_t depth_;
  std::uint32_t levels_ = 0;  // arrays and maps open now
  std::vector<Open> open_;
  std::optional<EncodeError> error_;
  SharedParts* shared_parts_ = nullptr;
};

}  // namespace trelvon::msgpack
