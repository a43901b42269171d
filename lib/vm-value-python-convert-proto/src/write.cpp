/*
 * Encodes a ready value as protobuf wire bytes, appended to a string in one forward pass.
 * append_field asks the shared EncodedSize how long the contents will be, writes the two headers
 * that need that number, and hands over to append_contents, which returns to append_field through
 * append_element for each nested value. Lengths go out before the bytes they count, so the
 * measured size and the bytes written must agree exactly. A pending promise stops the recursion,
 * and its error is passed up unchanged.
 */
#include "write.hpp"

#include <cstring>

namespace trelvon::vm_value_python_convert_proto::detail {

namespace {

using vm_value::PromiseValue;
using vm_value::ReadyValue;
using Written = tl::expected<void, PendingPromiseError>;

constexpr int wire_varint = 0;
constexpr int wire_fixed64 = 1;
constexpr int wire_delimited = 2;

void append_tag(std::string& out, int field, int wire_type) {
  // The tag is written as one byte, which holds up to field 15: (15 << 3) | 2 is 122, while field
  // 16 would give 130 and need a second varint byte.
  out.push_back(static_cast<char>((field << 3) | wire_type));
}

Written append_element(std::string& out, int field, const PromiseValue& element,
                       EncodedSize& size) {
  if (element.is_pending()) return tl::unexpected(PendingPromiseError{element.pending_id()});
  return append_field(out, field, element.ready(), size);
}

// The message inside the Value (its one field's body).
Written append_contents(std::string& out, const ReadyValue& value, EncodedSize& size) {
  switch (value.kind()) {
    case ReadyValue::Kind::Int: {
      const auto n = value.as_int();
      append_tag(out, 3, wire_varint);
      // ZigZag form: n >> 63 is all ones for a negative number and zero otherwise, so -3 becomes 5
      // and 3 becomes 6. Small negatives stay short instead of taking ten bytes.
      append_varint(out,
                    (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
      return {};
    }
    case ReadyValue::Kind::Float: {
      const double d = value.as_float();
      char bytes[8];
      std::memcpy(bytes, &d, sizeof bytes);  // little-endian, as protobuf writes it
      append_tag(out, 2, wire_fixed64);
      out.append(bytes, sizeof bytes);
      return {};
    }
    case ReadyValue::Kind::Bool:
      append_tag(out, 4, wire_varint);
      out.push_back(value.as_bool() ? 1 : 0);
      return {};
    case ReadyValue::Kind::None:
      append_tag(out, 5, wire_varint);
      out.push_back(0);
      return {};
    case ReadyValue::Kind::String:
      // A oneof member: written even when empty.
      append_delimited_header(out, 1, value.as_string().size());
      out.append(value.as_string());
      return {};
    case ReadyValue::Kind::List:
      // Each item carries its own field 1 header, so an empty list writes nothing here and its
      // contents are 0 bytes long.
      for (const PromiseValue& item : value.as_list()) {
        if (auto r = append_element(out, 1, item, size); !r) return r;
      }
      return {};
    case ReadyValue::Kind::Dict:
      for (const auto& entry : value.as_dict().entries()) {
        // A pending value has no size to ask for. The 0 only fills a header in output that is
        // abandoned, because append_element below fails on the same value.
        const std::uint64_t value_bytes =
            entry.value.is_pending() ? 0 : size.value(entry.value.ready());
        const std::uint64_t key_bytes =
            entry.key.empty() ? 0 : delimited_field_bytes(entry.key.size());
        // An entry is a message of its own, so its length covers key and value with their headers.
        // For "k" mapped to the int 1 that is 3 + 6 = 9 bytes.
        append_delimited_header(out, 1, key_bytes + delimited_field_bytes(value_bytes));
        append_text_field(out, 1, entry.key);
        if (auto r = append_element(out, 2, entry.value, size); !r) return r;
      }
      return {};
    case ReadyValue::Kind::Exception: {
      const auto& e = value.as_exception();
      append_text_field(out, 1, e.type_id);
      return append_element(out, 2, e.details, size);
    }
  }
  return {};
}

// The Value's one field: primitive_value 1, exception_value 3, list_value 4, dict_value 6.
int value_field(ReadyValue::Kind kind) {
  switch (kind) {
    case ReadyValue::Kind::List:
      return 4;
    case ReadyValue::Kind::Dict:
      return 6;
    case ReadyValue::Kind::Exception:
      return 3;
    default:
      return 1;
  }
}

}  // namespace

void append_varint(std::string& out, std::uint64_t n) {
  // Seven bits go out per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. Zero skips the loop and still writes one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void append_delimited_header(std::string& out, int field, std::uint64_t length) {
  append_tag(out, field, wire_delimited);
  append_varint(out, length);
}

void append_text_field(std::string& out, int field, std::string_view text) {
  if (text.empty()) return;
  append_delimited_header(out, field, text.size());
  out.append(text);
}

Written append_field(std::string& out, int field, const ReadyValue& value, EncodedSize& size) {
  const std::uint64_t contents = size.contents(value);
  // The outer length covers the inner header as well as the contents. The int 0 has 2 bytes of
  // contents, so the inner length is 2 and the outer one 4.
  append_delimited_header(out, field, delimited_field_bytes(contents));
  append_delimited_header(out, value_field(value.kind()), contents);
  return append_contents(out, value, size);
}

}  // namespace trelvon::vm_value_python_convert_proto::detail
