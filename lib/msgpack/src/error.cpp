/*
 * Builds DecodeError values and the wording they carry. Each factory pairs a kind with a message
 * formatted on the spot, so the views passed in need to live only for the call. The phrases from
 * found, which Head::describe chooses by item kind, fill the first slot of invalid_type and
 * invalid_value, and marker_name supplies the text for wrong_marker. debug() joins the kind's name
 * with the finished message.
 */
#include <trelvon/msgpack/error.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include <fmt/format.h>

namespace trelvon::msgpack {

// Factories can share a name here: the three eof_ functions all print as EndOfInput and differ
// only in the message. A kind without a case would leave the name empty and print just the
// parentheses and the message.
std::string DecodeError::debug() const {
  std::string_view name;
  switch (kind_) {
    case DecodeErrorKind::invalid_type:
      name = "InvalidType";
      break;
    case DecodeErrorKind::invalid_value:
      name = "InvalidValue";
      break;
    case DecodeErrorKind::invalid_length:
      name = "InvalidLength";
      break;
    case DecodeErrorKind::length_mismatch:
      name = "LengthMismatch";
      break;
    case DecodeErrorKind::unknown_variant:
      name = "UnknownVariant";
      break;
    case DecodeErrorKind::missing_field:
      name = "MissingField";
      break;
    case DecodeErrorKind::duplicate_field:
      name = "DuplicateField";
      break;
    case DecodeErrorKind::wrong_marker:
      name = "WrongMarker";
      break;
    case DecodeErrorKind::depth_limit:
      name = "DepthLimit";
      break;
    case DecodeErrorKind::end_of_input:
      name = "EndOfInput";
      break;
    case DecodeErrorKind::invalid_utf8:
      name = "InvalidUtf8";
      break;
    case DecodeErrorKind::custom:
      name = "Custom";
      break;
    case DecodeErrorKind::newer_format:
      name = "NewerFormat";
      break;
  }
  return fmt::format("{}({})", name, debug_form::quoted(message_));
}

// For an item of a kind the caller can't take: read_bool on 05 gives "invalid type: integer `5`,
// expected a boolean".
DecodeError DecodeError::invalid_type(std::string_view found, std::string_view expected) {
  return {DecodeErrorKind::invalid_type,
          fmt::format("invalid type: {}, expected {}", found, expected)};
}

// For a usable kind with an unusable value: read_u64 on d0 ff gives "invalid value: integer `-1`,
// expected u64".
DecodeError DecodeError::invalid_value(std::string_view found, std::string_view expected) {
  return {DecodeErrorKind::invalid_value,
          fmt::format("invalid value: {}, expected {}", found, expected)};
}

DecodeError DecodeError::invalid_length(std::uint64_t present, std::string_view length_text) {
  return {DecodeErrorKind::invalid_length,
          fmt::format("invalid length {}, expected {}", present, length_text)};
}

DecodeError DecodeError::length_mismatch(std::uint64_t expected) {
  return {DecodeErrorKind::length_mismatch,
          fmt::format("array had incorrect length, expected {}", expected)};
}

// `names` must point to `count` entries, which are listed in their given order. The joining words
// depend on the count: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
DecodeError DecodeError::unknown_variant(std::string_view name, const std::string_view* names,
                                         std::size_t count) {
  // Returns before `names` is read, so an empty set may come with a null pointer.
  if (count == 0) {
    return {DecodeErrorKind::unknown_variant,
            fmt::format("unknown variant `{}`, there are no variants", name)};
  }
  std::string expected;
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", names[k]);
    }
  }
  return {DecodeErrorKind::unknown_variant,
          fmt::format("unknown variant `{}`, expected {}", name, expected)};
}

DecodeError DecodeError::missing_field(std::string_view name) {
  return {DecodeErrorKind::missing_field, fmt::format("missing field `{}`", name)};
}

DecodeError DecodeError::duplicate_field(std::string_view name) {
  return {DecodeErrorKind::duplicate_field, fmt::format("duplicate field `{}`", name)};
}

DecodeError DecodeError::wrong_marker(std::uint8_t marker) {
  return {DecodeErrorKind::wrong_marker, "wrong msgpack marker " + marker_name(marker)};
}

DecodeError DecodeError::depth_limit() {
  return {DecodeErrorKind::depth_limit, "depth limit exceeded"};
}

// The end-of-input errors share one kind, so code that must recognise truncated input should test
// the kind and not the text.
DecodeError DecodeError::eof_marker() {
  return {DecodeErrorKind::end_of_input,
          "IO error while reading marker: failed to fill whole buffer"};
}

DecodeError DecodeError::eof_data() {
  return {DecodeErrorKind::end_of_input,
          "IO error while reading data: failed to fill whole buffer"};
}

DecodeError DecodeError::eof_payload() {
  return {DecodeErrorKind::end_of_input, "IO error while reading data: unexpected end of file"};
}

// Runs the check again to get the description of the fault, since callers pass only the bytes. For
// valid bytes nothing would follow the colon.
DecodeError DecodeError::invalid_utf8(std::string_view bytes) {
  const auto fault = debug_form::check_utf8(bytes);
  return {DecodeErrorKind::invalid_utf8,
          "string found to be invalid utf8: " + (fault ? fault->message() : std::string{})};
}

DecodeError DecodeError::custom(std::string message) {
  return {DecodeErrorKind::custom, std::move(message)};
}

DecodeError DecodeError::newer_format(std::string_view what, std::uint64_t version) {
  return {DecodeErrorKind::newer_format,
          std::string(what) + " format " + std::to_string(version) + " written by a newer build"};
}

namespace found {
std::string unit() {
  return "unit value";
}
std::string boolean(bool v) {
  return v ? "boolean `true`" : "boolean `false`";
}
std::string unsigned_int(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string signed_int(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string floating(double v) {
  std::string text = fmt::format("{}", v);
  // Keeps a whole number recognisable as a float: 2 becomes 2.0. A point, an exponent or the
  // letters of nan and inf show that nothing need be added.
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}
std::string string(std::string_view v) {
  return "string " + debug_form::quoted(v);
}
std::string bytes() {
  return "byte array";
}
std::string newtype_struct() {
  return "newtype struct";
}
std::string sequence() {
  return "sequence";
}
std::string map() {
  return "map";
}
std::string unit_variant() {
  return "unit variant";
}
}  // namespace found

// The low ranges are tested in ascending order, so each needs only its upper bound, and the mask
// keeps the value bits: a3 & 1f gives FixStr(3).
std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  // The byte is itself the number in two's complement: ff gives FixNeg(-1).
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<std::int8_t>(m)));
  // Only c0 to df remain here, so the 32 names must stay in marker order: cc - c0 is 12, which
  // picks U8.
  static constexpr std::string_view names[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32",
  };
  return std::string{names[m - 0xc0]};
}

}  // namespace trelvon::msgpack
