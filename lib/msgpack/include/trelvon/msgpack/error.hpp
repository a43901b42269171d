// The one decoding error of every stored blob, and the texts its messages are made of.
//
//   return tl::unexpected(DecodeError::invalid_type(found::unit(), "struct Function"));
//   err.message();  // "invalid type: unit value, expected struct Function"
//
// The first error met ends a read; nothing partial is returned with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::msgpack {

enum class DecodeErrorKind : std::uint8_t {
  invalid_type,     // "invalid type: {found}, expected {expected}"
  invalid_value,    // "invalid value: {found}, expected {expected}"
  invalid_length,   // "invalid length {n}, expected {length text}"
  length_mismatch,  // "array had incorrect length, expected {n}"
  unknown_variant,  // "unknown variant `{}`, expected {}" | "..., there are no variants"
  missing_field,    // "missing field `{}`"
  duplicate_field,  // "duplicate field `{}`"
  wrong_marker,     // "wrong msgpack marker {name}"
  depth_limit,      // "depth limit exceeded"
  end_of_input,     // "IO error while reading marker: {}" | "IO error while reading data: {}"
  invalid_utf8,     // "string found to be invalid utf8: {}"
  custom,           // a type's own rule ("Number is NaN")
  newer_format,     // "{what} format {version} written by a newer build"
};

class DecodeError {
 public:
  DecodeError(DecodeErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] DecodeErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // The case name with the message: InvalidType("invalid type: ...").
  [[nodiscard]] std::string debug() const;

  [[nodiscard]] static DecodeError invalid_type(std::string_view found, std::string_view expected);
  [[nodiscard]] static DecodeError invalid_value(std::string_view found, std::string_view expected);
  [[nodiscard]] static DecodeError invalid_length(std::uint64_t present,
                                                  std::string_view length_text);
  [[nodiscard]] static DecodeError length_mismatch(std::uint64_t expected);
  // `names` in declaration order; an empty list gives the "there are no variants" form.
  [[nodiscard]] static DecodeError unknown_variant(std::string_view name,
                                                   const std::string_view* names,
                                                   std::size_t count);
  [[nodiscard]] static DecodeError missing_field(std::string_view name);
  [[nodiscard]] static DecodeError duplicate_field(std::string_view name);
  [[nodiscard]] static DecodeError wrong_marker(std::uint8_t marker);
  [[nodiscard]] static DecodeError depth_limit();
  // The input ended before a value's first byte: "...marker: failed to fill whole buffer".
  [[nodiscard]] static DecodeError eof_marker();
  // The input ended inside a length or a number: "...data: failed to fill whole buffer".
  [[nodiscard]] static DecodeError eof_data();
  // The input ended inside a string's or binary item's bytes: "...data: unexpected end of file".
  [[nodiscard]] static DecodeError eof_payload();
  [[nodiscard]] static DecodeError invalid_utf8(std::string_view bytes);
  [[nodiscard]] static DecodeError custom(std::string message);
  // A stored form whose version is past every one this build reads: left for a build that
  // reads it, never taken for damage.
  [[nodiscard]] static DecodeError newer_format(std::string_view what, std::uint64_t version);

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeErrorKind kind_;
  std::string message_;
};

// Descriptions of what was found, as the invalid-type and invalid-value errors print them.
namespace found {
[[nodiscard]] std::string unit();                         // unit value
[[nodiscard]] std::string boolean(bool v);                // boolean `true`
[[nodiscard]] std::string unsigned_int(std::uint64_t v);  // integer `5`
[[nodiscard]] std::string signed_int(std::int64_t v);     // integer `-3`
[[nodiscard]] std::string floating(double v);             // floating point `1.5`
[[nodiscard]] std::string string(std::string_view v);     // string "abc" (escaped)
[[nodiscard]] std::string bytes();                        // byte array
[[nodiscard]] std::string newtype_struct();               // newtype struct (an extension value)
[[nodiscard]] std::string sequence();                     // sequence
[[nodiscard]] std::string map();                          // map
[[nodiscard]] std::string unit_variant();                 // unit variant
}  // namespace found

// The MessagePack marker kind of a first byte: FixPos(5), FixStr(3), U8, Reserved, ...
[[nodiscard]] std::string marker_name(std::uint8_t marker);

}  // namespace trelvon::msgpack
